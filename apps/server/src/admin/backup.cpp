/*
 * Copies a server's data directory out and back in, as two commands that mirror each other. Both
 * read their options through parse, refuse a target that holds anything, make it private to its
 * owner, copy the databases through SQLite's backup interface and then the plain files, and list
 * what was copied. They differ in when quick_check runs: run_backup checks each copy just after
 * making it, while run_restore checks the databases before it touches the target. Helpers return
 * an error text, or nullopt for success, which the two commands turn into a message and status 1.
 */
#include "admin/backup.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessary::admin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupHelp =
    R"(Usage: tessary-server backup --to DIR [--data-dir DIR] [--database URL]

Copies the data directory while the server runs: the account store and the relay log through
SQLite's online backup (each a consistent snapshot), the server key and the avatars. DIR must
be new or empty. With --database (PostgreSQL) the accounts are not in the data directory: back
them up with pg_dump; the relay log, the server key and avatars are still copied when present.

  --to DIR         where the copy goes
  --data-dir DIR   the server's data directory (default ./tessary-data) [TESSARY_DATA_DIR]
  --database URL   the server's PostgreSQL, if any [TESSARY_DATABASE_URL]
)";

constexpr const char* kRestoreHelp = R"(Usage: tessary-server restore --from DIR [--data-dir DIR]

Puts a copy made by `tessary-server backup` into a new or empty data directory, checking each
database first. Start the server on that directory afterwards.

  --from DIR       the copy
  --data-dir DIR   the data directory to fill (default ./tessary-data) [TESSARY_DATA_DIR]
)";

// The databases of a data directory; avatars and the key are plain files beside them.
constexpr const char* kDatabases[] = {"accounts.db", "relay.db"};
constexpr const char* kKeyFile = "secret.key";
constexpr const char* kAvatars = "avatars";

// Values are keyed by flag name with its dashes, such as --to. They are not to be relied on when
// help is set, because parse then returns before filling in defaults.
struct Args {
  std::map<std::string, std::string> values;
  bool help = false;
};

// --name VALUE or --name=VALUE for the names allowed; environment fallbacks for some.
std::optional<Args> parse(int argc, const char* const* argv,
                          std::initializer_list<std::pair<const char*, const char*>> allowed,
                          EnvLookup env) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      return args;
    }
    std::string name(arg), value;
    // Splits at the first =, so --to=a=b gives the value a=b. Without an = the next argument is
    // taken as the value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "tessary-server: missing value for %s\n", name.c_str());
      return std::nullopt;
    }
    bool known = false;
    for (const auto& [flag, variable] : allowed) known = known || name == flag;
    if (!known) {
      std::fprintf(stderr, "tessary-server: unknown option %s (see --help)\n", name.c_str());
      return std::nullopt;
    }
    args.values[name] = value;
  }
  // A null variable marks a flag with no environment fallback, such as --to. The command line wins
  // over the environment, and the default for --data-dir comes last.
  for (const auto& [flag, variable] : allowed) {
    if (variable == nullptr || args.values.contains(flag)) continue;
    if (auto v = env(variable)) args.values[flag] = *v;
  }
  if (!args.values.contains("--data-dir")) args.values["--data-dir"] = "tessary-data";
  return args;
}

// A plain file in the directory's place gives false, so it is refused like a directory with
// contents.
bool empty_or_missing(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

std::optional<std::string> open(const fs::path& path, int flags, Db& out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before the result is tested, since SQLite can return a handle on failure and it must be
  // closed. That handle also carries the error text; only a null one falls back to the text for
  // the code.
  out.reset(db);
  if (rc != SQLITE_OK) return std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return std::nullopt;
}

// SQLite's online backup of `from` into the new file `to`, in one step: the copy is the
// database as one transaction saw it, whatever the server writes meanwhile.
std::optional<std::string> copy_database(const fs::path& from, const fs::path& to) {
  Db source, target;
  if (auto e = open(from, SQLITE_OPEN_READWRITE, source)) return e;
  if (auto e = open(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, target)) return e;
  sqlite3_busy_timeout(source.get(), 5000);
  // The first handle is the destination, and SQLite leaves an error from init on it, which is why
  // the message is read from target.
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (backup == nullptr) return std::string(sqlite3_errmsg(target.get()));
  int rc;
  int busy_rounds = 0;
  // -1 copies all pages in one call, so the source is not released between parts. Busy and locked
  // are the results worth another try; 600 pauses of 100 ms make 60 seconds.
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    // The server holds the write lock for a moment at most; past a minute something is wrong.
    if (++busy_rounds > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Runs on success and failure alike, as the backup must be finished before the two connections
  // close. The verdict comes from the last step's rc.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::string(sqlite3_errstr(rc));
  return std::nullopt;
}

// quick_check of a database that nobody else has open.
std::optional<std::string> check_database(const fs::path& path) {
  Db db;
  if (auto e = open(path, SQLITE_OPEN_READONLY, db)) return e;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
    return std::string(sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::string(sqlite3_errmsg(db.get()));
  // quick_check gives the single row ok for a sound database, otherwise rows describing problems,
  // of which the first is reported.
  std::string result = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  if (result != "ok") return "damaged: " + result;
  return std::nullopt;
}

// A directory that already exists is accepted too, and its permissions are narrowed to the owner.
std::optional<std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// The key and the avatars, as plain files readable by their owner only.
std::optional<std::string> copy_files(const fs::path& from, const fs::path& to,
                                      std::vector<std::string>& done) {
  std::error_code ec;
  if (fs::exists(from / kKeyFile)) {
    // copy_file without options refuses to overwrite, so the target must not hold the key already;
    // both commands see to this by demanding an empty target.
    fs::copy_file(from / kKeyFile, to / kKeyFile, ec);
    if (ec) return std::string(kKeyFile) + ": " + ec.message();
    fs::permissions(to / kKeyFile, fs::perms::owner_read | fs::perms::owner_write, ec);
    done.push_back(kKeyFile);
  }
  if (fs::is_directory(from / kAvatars)) {
    if (auto e = make_private_dir(to / kAvatars)) return std::string(kAvatars) + ": " + *e;
    // If the directory can't be opened, the loop has no turns and ec keeps the error for the test
    // after it. Subdirectories are passed over.
    for (const auto& entry : fs::directory_iterator(from / kAvatars, ec)) {
      if (!entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), to / kAvatars / entry.path().filename(), ec);
      if (ec) return entry.path().string() + ": " + ec.message();
    }
    if (ec) return std::string(kAvatars) + ": " + ec.message();
    done.push_back(std::string(kAvatars) + "/");
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "tessary-server: %s\n", text.c_str());
  return 1;
}

}  // namespace

int run_backup(int argc, const char* const* argv, EnvLookup env) {
  auto args = parse(argc, argv,
                    {{"--to", nullptr},
                     {"--data-dir", "TESSARY_DATA_DIR"},
                     {"--database", "TESSARY_DATABASE_URL"}},
                    env);
  // Status 2 marks a mistake on the command line, 1 a failure of the work itself. parse has
  // already printed its message.
  if (!args) return 2;
  if (args->help) {
    std::fputs(kBackupHelp, stdout);
    return 0;
  }
  if (!args->values.contains("--to")) {
    fail("backup needs --to DIR (see --help)");
    return 2;
  }
  fs::path data = args->values["--data-dir"];
  fs::path to = args->values["--to"];
  // Both directories are examined before anything is created, so a refused call leaves no trace.
  if (!fs::is_directory(data)) return fail("no data directory at " + data.string());
  if (!empty_or_missing(to))
    return fail("backup goes into a new or empty directory: " + to.string());
  if (auto e = make_private_dir(to)) return fail(to.string() + ": " + *e);

  std::vector<std::string> done;
  for (const char* name : kDatabases) {
    // Either database may be absent, as accounts.db is when the accounts are in PostgreSQL.
    if (!fs::exists(data / name)) continue;
    if (auto e = copy_database(data / name, to / name)) {
      return fail("cannot copy " + (data / name).string() + ": " + *e);
    }
    if (auto e = check_database(to / name))
      return fail("the copy of " + std::string(name) + " " + *e);
    done.push_back(name);
  }
  if (auto e = copy_files(data, to, done)) return fail("cannot copy " + *e);
  if (done.empty()) return fail("nothing to back up in " + data.string());
  std::printf("backed up %s from %s to %s\n", joined(done).c_str(), data.c_str(), to.c_str());
  if (args->values.contains("--database")) {
    std::printf("the accounts are in PostgreSQL: back them up with pg_dump\n");
  }
  return 0;
}

int run_restore(int argc, const char* const* argv, EnvLookup env) {
  auto args = parse(argc, argv, {{"--from", nullptr}, {"--data-dir", "TESSARY_DATA_DIR"}}, env);
  if (!args) return 2;
  if (args->help) {
    std::fputs(kRestoreHelp, stdout);
    return 0;
  }
  if (!args->values.contains("--from")) {
    fail("restore needs --from DIR (see --help)");
    return 2;
  }
  fs::path from = args->values["--from"];
  fs::path data = args->values["--data-dir"];
  bool has_database = false;
  // Each database present is checked before the data directory is created, so a damaged copy is
  // refused with the target untouched, not half filled.
  for (const char* name : kDatabases) {
    if (!fs::exists(from / name)) continue;
    has_database = true;
    if (auto e = check_database(from / name)) return fail((from / name).string() + " " + *e);
  }
  if (!has_database) return fail("no backup at " + from.string());
  // Never mixes a copy with a live directory's files.
  if (!empty_or_missing(data)) {
    return fail("restore goes into a new or empty data directory: " + data.string());
  }
  if (auto e = make_private_dir(data)) return fail(data.string() + ": " + *e);
  std::vector<std::string> done;
  for (const char* name : kDatabases) {
    if (!fs::exists(from / name)) continue;
    // A failure from here on leaves what was already copied, so another try needs the directory
    // emptied first.
    if (auto e = copy_database(from / name, data / name)) {
      return fail("cannot restore " + std::string(name) + ": " + *e);
    }
    done.push_back(name);
  }
  // The key and the avatars come last, and each is skipped when the copy lacks it.
  if (auto e = copy_files(from, data, done)) return fail("cannot restore " + *e);
  std::printf("restored %s from %s into %s\n", joined(done).c_str(), from.c_str(), data.c_str());
  return 0;
}

}  // namespace tessary::admin
