/*
 * Runs one operator command against the account store and returns an exit status: 0 for success, 1
 * for a failure, 2 when the command is missing or has the wrong number of arguments. run_admin
 * splits the arguments into options and words, fills gaps from the environment and then from
 * defaults, looks the first word up in a table of commands, and only then opens the database,
 * either PostgreSQL or the data directory's SQLite file. Commands that take an account resolve it
 * first and stop if there is none. Changes are audited after the store call returns.
 */
#include "admin/admin_command.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log.hpp"
#include "services.hpp"
#include "store/account_store.hpp"
#include "store/accounts_db.hpp"
#include "util/crypto.hpp"

namespace tessary::admin {
namespace {

namespace fs = std::filesystem;
using store::Database;

constexpr std::size_t kLinkTokenBytes = 32;

constexpr const char* kHelp =
    R"(Usage: tessary-server admin [--data-dir DIR | --database URL] COMMAND [ARGS]

Acts on the accounts and rooms of a server, running or not. ACCOUNT is an account id or an
e-mail address. Every action that changes something is logged on stderr with "admin:".

Commands (each with --help):
  accounts [TEXT]               list accounts, or those whose id, address or names hold TEXT
  verify ACCOUNT                mark the account's address as proven
  end-sessions ACCOUNT          sign the account out everywhere and end its agent tokens
  reset-password ACCOUNT        print a one-time link (10 minutes) that sets a new password
  delete-account ACCOUNT        delete the account, its memberships, keys, sessions and tokens;
                                its messages stay in the rooms under its id
  rooms                         list rooms with their owner and members
  add-member ROOM ACCOUNT       make the account a member of the room
  remove-member ROOM ACCOUNT    take the account out of the room

Options:
  --data-dir DIR     the server's data directory (default ./tessary-data) [TESSARY_DATA_DIR]
  --database URL     the server's PostgreSQL [TESSARY_DATABASE_URL]
  --public-url URL   base of the printed link (default http://127.0.0.1:8787) [TESSARY_PUBLIC_URL]
)";

// One row of the command table. The bounds count the words after the command name, so accounts (0,
// 1) takes one TEXT or none; run's result becomes the exit status.
struct Command {
  const char* usage;  // arguments, for the help and errors
  std::size_t args;   // how many, at least
  std::size_t max_args;
  std::function<int(store::AccountsDb&, const std::vector<std::string>&)> run;
};

// Settings the commands read by reference, so they must be final before a command runs.
struct Context {
  std::string data_dir;
  std::string public_url;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns 1 so that a command can print and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "tessary-server admin: %s\n", text.c_str());
  return 1;
}

struct Account {
  std::string id;
  std::string email;
};

// By id or address (letter case ignored, as sign-in does).
std::optional<Account> find_account(store::AccountsDb& accounts, const std::string& key) {
  return accounts.read([&](Database& db) -> std::optional<Account> {
    // The key is tried as an id and as an address in one query. Only the address side is
    // lower-cased, so an id must match exactly and stored addresses are expected in lower case.
    auto s = db.prepare("SELECT id, email FROM users WHERE id = ? OR email = LOWER(?)");
    s.bind_all(key, key);
    if (!s.step()) return std::nullopt;
    return Account{s.text(0), s.text(1)};
  });
}

std::string or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }

// When each room last carried a frame, from the relay log of a node without a bus (read-only,
// beside the running server); "-" where there is none.
class LastActivity {
 public:
  // Opens the log if it can and otherwise leaves db_ null, which makes of() answer "-" instead of
  // failing the whole listing.
  explicit LastActivity(const fs::path& relay_log) {
    sqlite3* db = nullptr;
    if (fs::exists(relay_log) &&
        sqlite3_open_v2(relay_log.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      db_.reset(db);
      // Waits up to 5 seconds for a lock the server holds instead of giving up at once.
      sqlite3_busy_timeout(db, 5000);
    } else if (db != nullptr) {
      // SQLite can hand back a handle even when opening fails, and it must still be closed.
      sqlite3_close(db);
    }
  }

  std::string of(const std::string& room) {
    if (!db_) return "-";
    sqlite3_stmt* raw = nullptr;
    // The highest seq stands for the latest frame, whatever the ts of earlier ones.
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT ts FROM frames WHERE room = ? ORDER BY seq DESC LIMIT 1", -1,
                           &raw, nullptr) != SQLITE_OK) {
      return "-";
    }
    // Finalizes the statement on each return below; sqlite3_close refuses a connection that still
    // has open statements.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    sqlite3_bind_text(raw, 1, room.c_str(), static_cast<int>(room.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) return "-";
    // The division turns milliseconds into seconds: 1500000 becomes 1500 and prints as
    // 1970-01-01T00:25:00Z. That text takes 20 characters and a terminator, within the 32 of the
    // buffer.
    std::time_t seconds = static_cast<std::time_t>(sqlite3_column_int64(raw, 0) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

int list_accounts(store::AccountsDb& accounts, const std::vector<std::string>& args) {
  // TEXT ann gives %ann%, a match anywhere in the column; no TEXT gives %%, which matches any id
  // and so lists all accounts. A null name matches nothing but does not keep the row out, as the
  // four tests are joined by OR.
  std::string pattern = "%" + (args.empty() ? std::string() : args[0]) + "%";
  accounts.read([&](Database& db) {
    auto s = db.prepare(
        "SELECT id, email, email_verified, display_name, username, created_at FROM users "
        "WHERE id LIKE ? OR email LIKE LOWER(?) OR display_name LIKE ? OR username LIKE ? "
        "ORDER BY created_at");
    s.bind_all(pattern, pattern, pattern, pattern);
    std::printf("id\temail\tverified\tname\tusername\tcreated_ms\n");
    while (s.step()) {
      std::printf("%s\t%s\t%s\t%s\t%s\t%lld\n", s.text(0).c_str(), s.text(1).c_str(),
                  s.integer(2) != 0 ? "yes" : "no", or_dash(s.optional_text(3)).c_str(),
                  or_dash(s.optional_text(4)).c_str(), static_cast<long long>(s.integer(5)));
    }
  });
  return 0;
}

}  // namespace

int run_admin(int argc, const char* const* argv, EnvLookup env) {
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  bool help = false;
  // Options may stand before or after the command, and a repeated one keeps its last value. Words
  // keep their order, so words[0] is the command.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--data-dir" || arg == "--database" || arg == "--public-url") {
      if (i + 1 >= argc) return fail("missing value for " + arg);
      options[arg] = argv[++i];
    } else if (arg.starts_with("--")) {
      return fail("unknown option " + arg + " (see --help)");
    } else {
      words.push_back(arg);
    }
  }
  // The environment fills in only the flags not given, so the command line wins, then the
  // environment, then the default. A TESSARY_DATABASE_URL therefore selects PostgreSQL below even
  // when --data-dir was given.
  for (auto [flag, variable] : {std::pair{"--data-dir", "TESSARY_DATA_DIR"},
                                std::pair{"--database", "TESSARY_DATABASE_URL"},
                                std::pair{"--public-url", "TESSARY_PUBLIC_URL"}}) {
    if (!options.contains(flag)) {
      if (auto v = env(variable)) options[flag] = *v;
    }
  }
  Context context{
      options.contains("--data-dir") ? options["--data-dir"] : "tessary-data",
      options.contains("--public-url") ? options["--public-url"] : "http://127.0.0.1:8787"};
  // The printed link adds its own slash, so base/ and base// both become base. The empty test
  // comes first because back() on an empty string is undefined.
  while (!context.public_url.empty() && context.public_url.back() == '/') {
    context.public_url.pop_back();
  }

  auto audit = [](const std::string& what) { log::info("admin: " + what); };
  // Prints the failure itself, so a caller only has to return 1 on an empty result.
  auto account_or_fail = [](store::AccountsDb& db, const std::string& key) {
    auto found = find_account(db, key);
    if (!found) fail("no account " + key);
    return found;
  };

  // The lambdas hold context, audit and account_or_fail by reference, which works because the
  // table is used up before run_admin returns.
  std::map<std::string, Command> commands = {
      {"accounts", {"[TEXT]", 0, 1, list_accounts}},
      {"verify",
       {"ACCOUNT", 1, 1,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[0]);
          if (!account) return 1;
          db.write([&](Database& d) {
            d.prepare("UPDATE users SET email_verified = 1 WHERE id = ?")
                .bind_all(account->id)
                .run();
          });
          // An exception from the write skips this line, so the log does not claim a change that
          // failed.
          audit("verified the address of " + account->id + " (" + account->email + ")");
          return 0;
        }}},
      {"end-sessions",
       {"ACCOUNT", 1, 1,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[0]);
          if (!account) return 1;
          auto [sessions, tokens] = db.write([&](Database& d) {
            d.prepare("DELETE FROM sessions WHERE user_id = ?").bind_all(account->id).run();
            // changes() counts the rows of the latest statement, so it is read before the next
            // DELETE replaces it.
            auto ended = d.changes();
            d.prepare("DELETE FROM agent_tokens WHERE user_id = ?").bind_all(account->id).run();
            return std::pair{ended, d.changes()};
          });
          audit("ended " + std::to_string(sessions) + " sessions and " + std::to_string(tokens) +
                " agent tokens of " + account->id);
          return 0;
        }}},
      {"reset-password",
       {"ACCOUNT", 1, 1,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[0]);
          if (!account) return 1;
          // libsodium needs its start-up call before it is used.
          if (!crypto::init()) return fail("libsodium failed to start");
          auto token = crypto::random_token(kLinkTokenBytes);
          auto now = now_ms();
          // The store gets the token's SHA-256 and the operator the token itself, so the link
          // can't be rebuilt from the database. It is stored under the account's address and
          // expires kLinkLifetimeMs after now.
          store::AccountStore(db).create_link(crypto::sha256_hex(token), account->email,
                                              store::LinkKind::kReset, now, now + kLinkLifetimeMs);
          audit("made a password reset link for " + account->id);
          // The token stands after the #, a part that browsers do not send to the server with the
          // page request.
          std::printf("%s/app/#/reset-password?session=%s\n", context.public_url.c_str(),
                      token.c_str());
          return 0;
        }}},
      {"delete-account",
       {"ACCOUNT", 1, 1,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[0]);
          if (!account) return 1;
          bool postgres = db.engine() == store::Engine::kPostgres;
          // Rows that name the account go first and the users row last. Rooms outlive their owner
          // with owner_id set to null, and invites are revoked, not deleted.
          db.write([&](Database& d) {
            const std::string& id = account->id;
            for (const char* sql : {"DELETE FROM memberships WHERE user_id = ?",
                                    "UPDATE rooms SET owner_id = NULL WHERE owner_id = ?",
                                    "UPDATE invites SET revoked = 1 WHERE issuer_id = ?",
                                    "DELETE FROM sessions WHERE user_id = ?",
                                    "DELETE FROM agent_tokens WHERE user_id = ?",
                                    "DELETE FROM pubkeys WHERE user_id = ?"}) {
              d.prepare(sql).bind_all(id).run();
            }
            if (postgres) d.prepare("DELETE FROM avatars WHERE user_id = ?").bind_all(id).run();
            // Links are stored by address, not by id, so pending ones are found through the email.
            d.prepare("DELETE FROM links WHERE email = ?").bind_all(account->email).run();
            d.prepare("DELETE FROM users WHERE id = ?").bind_all(id).run();
          });
          std::error_code ec;
          // Reached only when the database part did not throw. With the error code overload, an
          // account that has no avatar file does not fail the command.
          fs::remove(fs::path(context.data_dir) / "avatars" / (account->id + ".png"), ec);
          audit("deleted account " + account->id + " (" + account->email +
                "); its messages stay under this id");
          return 0;
        }}},
      {"rooms",
       {"", 0, 0,
        [&](store::AccountsDb& db, const std::vector<std::string>&) {
          LastActivity last(fs::path(context.data_dir) / "relay.db");
          db.read([&](Database& d) {
            // Ids come from both tables, so a room with members but no rooms row is listed too,
            // with owner "-" and open "no". UNION drops the duplicates.
            auto s = d.prepare(
                "SELECT ids.id, owner.email, COALESCE(r.open, 0), "
                "(SELECT COUNT(*) FROM memberships m WHERE m.room_id = ids.id) "
                "FROM (SELECT id FROM rooms UNION SELECT room_id FROM memberships) ids "
                "LEFT JOIN rooms r ON r.id = ids.id "
                "LEFT JOIN users owner ON owner.id = r.owner_id ORDER BY ids.id");
            // Prepared once and run again for each room. The join leaves out memberships whose
            // account is gone, which member_count still includes.
            auto members = d.prepare(
                "SELECT u.email FROM memberships m JOIN users u ON u.id = m.user_id "
                "WHERE m.room_id = ? ORDER BY m.joined_at");
            std::printf("room\towner\topen\tmember_count\tmembers\tlast_activity\n");
            while (s.step()) {
              std::string room = s.text(0);
              std::string names;
              members.reset();
              members.bind(1, room);
              while (members.step()) names += (names.empty() ? "" : ",") + members.text(0);
              std::printf("%s\t%s\t%s\t%lld\t%s\t%s\n", room.c_str(),
                          or_dash(s.optional_text(1)).c_str(), s.integer(2) != 0 ? "yes" : "no",
                          static_cast<long long>(s.integer(3)), names.empty() ? "-" : names.c_str(),
                          last.of(room).c_str());
            }
          });
          return 0;
        }}},
      {"add-member",
       {"ROOM ACCOUNT", 2, 2,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[1]);
          if (!account) return 1;
          bool added = db.write([&](Database& d) {
            // An existing membership is left as it is, so an owner is not turned into a plain
            // member. changes() is then 0, and the command fails instead of auditing an addition.
            d.prepare(
                 "INSERT INTO memberships(room_id, user_id, joined_at, role) "
                 "VALUES(?, ?, ?, 'member') ON CONFLICT(room_id, user_id) DO NOTHING")
                .bind_all(a[0], account->id, now_ms())
                .run();
            return d.changes() > 0;
          });
          if (!added) return fail(account->id + " is already a member of " + a[0]);
          audit("added " + account->id + " to room " + a[0]);
          return 0;
        }}},
      {"remove-member",
       {"ROOM ACCOUNT", 2, 2,
        [&](store::AccountsDb& db, const std::vector<std::string>& a) {
          auto account = account_or_fail(db, a[1]);
          if (!account) return 1;
          bool removed = db.write([&](Database& d) {
            d.prepare("DELETE FROM memberships WHERE room_id = ? AND user_id = ?")
                .bind_all(a[0], account->id)
                .run();
            return d.changes() > 0;
          });
          if (!removed) return fail(account->id + " is not a member of " + a[0]);
          audit("removed " + account->id + " from room " + a[0]);
          return 0;
        }}},
  };

  // Help that was asked for goes to stdout with status 0; a bare call gets the same text on stderr
  // with status 2.
  if (words.empty()) {
    std::fputs(kHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  auto found = commands.find(words[0]);
  if (found == commands.end()) return fail("unknown command " + words[0] + " (see --help)");
  const Command& command = found->second;
  std::string usage = "Usage: tessary-server admin " + words[0] + " " + command.usage + "\n";
  // Tested before the argument count, so verify --help works without an ACCOUNT, and before the
  // database is opened.
  if (help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (args.size() < command.args || args.size() > command.max_args) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  // Exceptions from opening the store or from a command end as one line on stderr and status 1.
  try {
    std::unique_ptr<store::AccountsDb> db;
    if (options.contains("--database")) {
      db = std::make_unique<store::AccountsDb>(options["--database"], 1);
    } else {
      fs::path file = fs::path(context.data_dir) / "accounts.db";
      if (!fs::exists(file)) return fail("no account store at " + file.string());
      db = std::make_unique<store::AccountsDb>(file.string());
    }
    return command.run(*db, args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tessary::admin
