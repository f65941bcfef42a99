// Stores against real SQLite files in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "store/account_store.hpp"
#include "store/agent_token_store.hpp"
#include "store/invite_store.hpp"
#include "store/relay_log.hpp"
#include "store/room_store.hpp"
#include "util/crypto.hpp"

using namespace tessary::store;

namespace {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("tessary-store-" + tessary::crypto::random_id(12));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kBigBudget = std::int64_t{1} << 40;

RetainedFrame frame(std::int64_t seq, std::string text, std::int64_t ts = 0) {
  return RetainedFrame{seq, ts ? ts : seq, 1, "dev", std::move(text)};
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tessary::crypto::init()); }
  TempDir dir;
  AccountsDb db{dir.file("accounts.db")};
  AccountStore accounts{db};
  InviteStore invites{db};
  RoomStore rooms{db};
};

}  // namespace

TEST_F(Accounts, EmailIsUniqueAndHandlesIgnoreCase) {
  auto a = accounts.create_user("a@x.io", std::string("h"), 1);
  auto b = accounts.create_user("b@x.io", std::nullopt, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id.rfind("usr_", 0), 0u);
  EXPECT_FALSE(accounts.create_user("a@x.io", std::nullopt, 2));
  ASSERT_TRUE(accounts.set_username(a->id, "Alice_1"));
  EXPECT_TRUE(accounts.username_taken("alice_1"));
  EXPECT_FALSE(accounts.set_username(b->id, "ALICE_1"));
  EXPECT_TRUE(accounts.set_username(a->id, "alice_1"));  // own handle in another case
}

TEST_F(Accounts, LinkWorksOnceWithinItsLifetimeAndOpensAFreshSession) {
  accounts.create_link("h1", "new@x.io", LinkKind::kSignIn, 1000, 1000 + 600000);
  EXPECT_EQ(accounts.use_link("h1", "s0", 1000 + 600000, kDay).problem, LinkProblem::kExpired);
  EXPECT_EQ(accounts.use_link("nope", "s0", 2000, kDay).problem, LinkProblem::kUnknown);
  accounts.create_link("h2", "new@x.io", LinkKind::kSignIn, 1000, 1000 + 600000);
  auto used = accounts.use_link("h2", "s1", 2000, 2000 + kDay);
  ASSERT_EQ(used.problem, LinkProblem::kNone);
  EXPECT_EQ(used.user->email, "new@x.io");
  EXPECT_TRUE(used.user->email_verified);
  EXPECT_EQ(accounts.use_link("h2", "s2", 2001, 2001 + kDay).problem, LinkProblem::kUsed);
  // The link itself never becomes a session; the fresh one outlives the link's lifetime.
  EXPECT_FALSE(accounts.session("h2", 2000));
  EXPECT_FALSE(accounts.session("s2", 2001));
  EXPECT_TRUE(accounts.session("s1", 1000 + 700000));
  EXPECT_FALSE(accounts.session("s1", 2000 + kDay));
  // A second link for the same address signs into the same account.
  accounts.create_link("h3", "new@x.io", LinkKind::kSignIn, 3000, 4000);
  EXPECT_EQ(accounts.use_link("h3", "s3", 3500, kDay).user->id, used.user->id);
}

TEST_F(Accounts, FirstLinkVerifiesAndLinksEndTheSessionsTheyShould) {
  auto u = *accounts.create_user("p@x.io", std::string("squatter-hash"), 1);
  EXPECT_FALSE(u.email_verified);
  accounts.create_session("squatter", u.id, 1, kDay);
  struct Step {
    const char* link;
    LinkKind kind;
    bool earlier_sessions_survive;
  };
  // First proof (verifies, drops the old password), a sign-in once verified, then a reset.
  const Step steps[] = {{"l1", LinkKind::kSignIn, false},
                        {"l2", LinkKind::kSignIn, true},
                        {"l3", LinkKind::kReset, false}};
  std::int64_t now = 10;
  std::string previous = "squatter";
  for (const auto& step : steps) {
    accounts.create_link(step.link, "p@x.io", step.kind, now, now + 600000);
    std::string fresh = std::string("session-") + step.link;
    auto used = accounts.use_link(step.link, fresh, now, kDay);
    ASSERT_EQ(used.problem, LinkProblem::kNone) << step.link;
    EXPECT_TRUE(used.user->email_verified);
    EXPECT_EQ(accounts.session(previous, now).has_value(), step.earlier_sessions_survive)
        << step.link;
    auto session = accounts.session(fresh, now);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->from_reset, step.kind == LinkKind::kReset);
    if (step.link == std::string("l1")) {
      EXPECT_EQ(accounts.password_hash(u.id), std::nullopt);
    }
    accounts.replace_password(u.id, "mine", fresh);
    previous = fresh;
    now += 10;
  }
  EXPECT_EQ(accounts.password_hash(u.id), "mine");
}

TEST_F(Accounts, ReplacingThePasswordEndsOtherSessionsAndTheResetRight) {
  auto u = *accounts.create_user("r@x.io", std::string("old"), 1);
  auto other = *accounts.create_user("o@x.io", std::string("x"), 1);
  accounts.create_session("a", u.id, 1, kDay);
  accounts.create_session("b", u.id, 1, kDay);
  accounts.create_session("c", other.id, 1, kDay);
  accounts.create_link("reset", "r@x.io", LinkKind::kReset, 1, 600000);
  accounts.use_link("reset", "d", 2, kDay);
  ASSERT_TRUE(accounts.session("d", 3)->from_reset);
  accounts.replace_password(u.id, "new", "d");
  EXPECT_FALSE(accounts.session("a", 3));
  EXPECT_FALSE(accounts.session("b", 3));
  EXPECT_TRUE(accounts.session("c", 3));
  auto kept = accounts.session("d", 3);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->from_reset);
}

TEST(AccountsDbFile, TheConnectionComesBackAfterAnyFailure) {
  TempDir dir;
  AccountsDb db(dir.file("accounts.db"));
  auto one = [](Database& d) {
    auto s = d.prepare("SELECT 1");
    s.step();
    return s.integer(0);
  };
  EXPECT_THROW(db.write([](Database&) { throw std::runtime_error("not a database error"); }),
               std::runtime_error);
  EXPECT_THROW(db.write([](Database& d) { d.exec("INSERT INTO nowhere VALUES(1)"); }), DbError);
  // SQLite has one connection: had a failure kept it, this would wait forever.
  EXPECT_EQ(db.read(one), 1);
}

TEST(AccountsDbFile, OlderFilesGainTheNewColumnsOnOpen) {
  TempDir dir;
  {
    Database old(dir.file("accounts.db"), false);
    old.exec(
        "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT,"
        " display_name TEXT, username TEXT, username_lower TEXT UNIQUE, avatar_version INTEGER,"
        " created_at INTEGER NOT NULL);"
        "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,"
        " created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
        "INSERT INTO users(id, email, password_hash, created_at) VALUES('usr_a','a@x.io',NULL,1);"
        "INSERT INTO users(id, email, password_hash, created_at) VALUES('usr_b','b@x.io','h',1);"
        "INSERT INTO sessions VALUES('s','usr_b',1,99999);");
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds the columns in place
    AccountsDb db(dir.file("accounts.db"));
    AccountStore accounts(db);
    EXPECT_TRUE(accounts.user_by_id("usr_a")->email_verified);
    EXPECT_FALSE(accounts.user_by_id("usr_b")->email_verified);
    auto s = accounts.session("s", 2);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->from_reset);
  }
}

TEST_F(Accounts, PubkeysUpsertAndStayRevoked) {
  auto u = *accounts.create_user("k@x.io", std::nullopt, 1);
  auto first = accounts.upsert_pubkey(u.id, "KEY", std::string("laptop"), 10);
  auto again = accounts.upsert_pubkey(u.id, "KEY", std::nullopt, 20);
  EXPECT_EQ(first.id, again.id);
  EXPECT_EQ(again.device_label, "laptop");
  EXPECT_EQ(again.created_at, 10);
  EXPECT_TRUE(accounts.revoke_pubkey(u.id, "KEY", 30));
  EXPECT_FALSE(accounts.revoke_pubkey(u.id, "OTHER", 30));
  EXPECT_EQ(accounts.upsert_pubkey(u.id, "KEY", std::nullopt, 40).revoked_at, 30);
  EXPECT_EQ(accounts.pubkeys(u.id).size(), 1u);
}

TEST_F(Accounts, InvitesCountUsesOncePerAccountAndRefuseWhenDone) {
  auto issuer = *accounts.create_user("i@x.io", std::nullopt, 1);
  auto a = *accounts.create_user("a@x.io", std::nullopt, 1);
  auto b = *accounts.create_user("b@x.io", std::nullopt, 1);
  invites.create(
      Invite{"t1", "room", std::string("r1"), issuer.id, 0, 1000, 1, 0, false, std::nullopt});
  auto first = invites.redeem("t1", a.id, std::string("hash"), 10);
  EXPECT_EQ(first.problem, InviteProblem::kNone);
  EXPECT_TRUE(first.joined);
  auto repeat = invites.redeem("t1", a.id, std::nullopt, 11);
  EXPECT_EQ(repeat.problem, InviteProblem::kNone);
  EXPECT_FALSE(repeat.joined);
  EXPECT_EQ(invites.redeem("t1", b.id, std::nullopt, 12).problem, InviteProblem::kExhausted);
  EXPECT_EQ(invites.redeem("nope", b.id, std::nullopt, 12).problem, InviteProblem::kNotFound);
  invites.create(Invite{"t2", "use", std::nullopt, issuer.id, 0, 1000, -1, 0, false, std::nullopt});
  EXPECT_EQ(invites.redeem("t2", b.id, std::nullopt, 1000).problem, InviteProblem::kExpired);
  EXPECT_FALSE(invites.revoke("t2", a.id));  // only the issuer (or the room's owner)
  EXPECT_TRUE(invites.revoke("t2", issuer.id));
  EXPECT_EQ(invites.redeem("t2", b.id, std::nullopt, 5).problem, InviteProblem::kRevoked);
  EXPECT_FALSE(invites.redemptions("t1", a.id));
  auto rows = invites.redemptions("t1", issuer.id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].email, "a@x.io");
  EXPECT_EQ((*rows)[0].ip_hash, "hash");
}

TEST_F(Accounts, FirstOpenerOwnsARoomAndInvitationsMakeMembers) {
  auto owner = *accounts.create_user("o@x.io", std::nullopt, 1);
  auto guest = *accounts.create_user("g@x.io", std::nullopt, 1);
  EXPECT_EQ(rooms.claim_or_role("r", owner.id, 5), RoomRole::kOwner);
  EXPECT_EQ(rooms.claim_or_role("r", guest.id, 6), RoomRole::kNone);
  EXPECT_EQ(rooms.find("r")->owner_id, owner.id);
  invites.create(
      Invite{"t", "room", std::string("r"), owner.id, 0, 1000, -1, 0, false, std::nullopt});
  // The owner redeeming their own link stays the owner.
  invites.redeem("t", owner.id, std::nullopt, 7);
  invites.redeem("t", guest.id, std::nullopt, 8);
  EXPECT_EQ(rooms.role_of("r", owner.id), RoomRole::kOwner);
  EXPECT_EQ(rooms.role_of("r", guest.id), RoomRole::kMember);
  ASSERT_EQ(rooms.members("r").size(), 2u);
  EXPECT_EQ(rooms.members("r")[0].user_id, owner.id);

  // A member's links die with their membership; the owner stays.
  invites.create(
      Invite{"g1", "room", std::string("r"), guest.id, 0, 1000, -1, 0, false, std::nullopt});
  EXPECT_EQ(rooms.remove_member("r", owner.id), Removal::kOwner);
  EXPECT_EQ(rooms.remove_member("r", guest.id), Removal::kRemoved);
  EXPECT_EQ(rooms.remove_member("r", guest.id), Removal::kNotMember);
  EXPECT_TRUE(invites.find("g1")->invite.revoked);
  EXPECT_FALSE(invites.find("t")->invite.revoked);
}

TEST_F(Accounts, OpenRoomsFollowTheOperatorsListAndHaveOnlyTheOwnerItNames) {
  auto first = *accounts.create_user("f@x.io", std::nullopt, 1);
  auto named = *accounts.create_user("n@x.io", std::nullopt, 1);
  rooms.set_open_rooms({"lobby", "demo"}, 1);
  EXPECT_TRUE(rooms.find("lobby")->open);
  // Arriving first takes nothing, and closing the room later leaves it still nobody's.
  EXPECT_EQ(rooms.claim_or_role("lobby", first.id, 2), RoomRole::kNone);
  rooms.set_open_rooms({"demo"}, 4);
  EXPECT_FALSE(rooms.find("lobby")->open);
  EXPECT_EQ(rooms.claim_or_role("lobby", first.id, 5), RoomRole::kNone);
  EXPECT_FALSE(rooms.find("lobby")->owner_id);
  EXPECT_TRUE(rooms.find("demo")->open);

  rooms.set_owners({{"lobby", named.id}}, 6);
  EXPECT_EQ(rooms.find("lobby")->owner_id, named.id);
  EXPECT_EQ(rooms.role_of("lobby", named.id), RoomRole::kOwner);
  // Naming another owner keeps the one before as a member; the open flag is the list's alone.
  rooms.set_owners({{"lobby", first.id}, {"demo", first.id}}, 7);
  EXPECT_EQ(rooms.role_of("lobby", named.id), RoomRole::kMember);
  EXPECT_EQ(rooms.role_of("lobby", first.id), RoomRole::kOwner);
  EXPECT_TRUE(rooms.find("demo")->open);
  EXPECT_EQ(rooms.members("lobby").size(), 2u);
}

TEST_F(Accounts, FirstProofDropsEverythingTheAccountHeldAndAResetOnlyItsTokens) {
  AgentTokenStore tokens{db};
  struct Case {
    const char* name;
    bool verified_before;
    LinkKind link;
    bool holdings_dropped;  // keys, invitations, memberships
  };
  const Case cases[] = {{"first proof by sign-in link", false, LinkKind::kSignIn, true},
                        {"first proof by reset link", false, LinkKind::kReset, true},
                        {"reset of a proven account", true, LinkKind::kReset, false}};
  int n = 0;
  for (const auto& c : cases) {
    auto tag = std::to_string(n++);
    auto email = "held" + tag + "@x.io";
    auto owner = *accounts.create_user("owner" + tag + "@x.io", std::nullopt, 1);
    auto u = *accounts.create_user(email, std::string("hash"), 1);
    if (c.verified_before) {
      accounts.create_link("v" + tag, email, LinkKind::kSignIn, 1, 600000);
      accounts.use_link("v" + tag, "vs" + tag, 1, kDay);
    }
    tokens.create(u.id, AgentToken{"agt" + tag, "box", 1, std::nullopt}, "th" + tag);
    accounts.upsert_pubkey(u.id, "KEY" + tag, std::nullopt, 1);
    auto own_room = "own" + tag, their_room = "theirs" + tag;
    ASSERT_EQ(rooms.claim_or_role(own_room, u.id, 1), RoomRole::kOwner);
    rooms.claim_or_role(their_room, owner.id, 1);
    invites.create(Invite{"in" + tag, "room", their_room, owner.id, 0, kDay, -1, 0, false, {}});
    invites.redeem("in" + tag, u.id, std::nullopt, 2);
    invites.create(Invite{"out" + tag, "room", own_room, u.id, 0, kDay, -1, 0, false, {}});

    accounts.create_link("l" + tag, email, c.link, 10, 600000);
    auto used = accounts.use_link("l" + tag, "s" + tag, 20, kDay);
    ASSERT_EQ(used.problem, LinkProblem::kNone) << c.name;
    EXPECT_FALSE(tokens.use("th" + tag, 30)) << c.name;
    EXPECT_EQ(accounts.pubkeys(u.id)[0].revoked_at.has_value(), c.holdings_dropped) << c.name;
    EXPECT_EQ(invites.find("out" + tag)->invite.revoked, c.holdings_dropped) << c.name;
    auto left = c.holdings_dropped ? std::vector<std::string>{own_room, their_room}
                                   : std::vector<std::string>{};
    std::sort(used.rooms_left.begin(), used.rooms_left.end());
    EXPECT_EQ(used.rooms_left, left) << c.name;
    EXPECT_EQ(rooms.role_of(their_room, u.id) == RoomRole::kNone, c.holdings_dropped) << c.name;
    EXPECT_EQ(rooms.role_of(own_room, u.id) == RoomRole::kNone, c.holdings_dropped) << c.name;
    // A room the squatter made keeps no owner, and nobody takes it by arriving.
    if (c.holdings_dropped) {
      EXPECT_FALSE(rooms.find(own_room)->owner_id) << c.name;
      EXPECT_EQ(rooms.claim_or_role(own_room, owner.id, 40), RoomRole::kNone) << c.name;
    }
    // The other room and its owner are untouched.
    EXPECT_EQ(rooms.role_of(their_room, owner.id), RoomRole::kOwner) << c.name;
    // The owner may use a link the squatter used; a proven account's own use still counts.
    EXPECT_EQ(invites.redeem("in" + tag, u.id, std::nullopt, 50).joined, c.holdings_dropped)
        << c.name;
  }
}

TEST(AccountsDbUpgrade, MembershipsOfAnOlderDirectoryBecomeMembers) {
  TempDir dir;
  {
    Database old(dir.file("accounts.db"), true);
    old.exec(
        "CREATE TABLE memberships (room_id TEXT NOT NULL, user_id TEXT NOT NULL, joined_at "
        "INTEGER NOT NULL, PRIMARY KEY(room_id, user_id));"
        "INSERT INTO memberships VALUES('r', 'usr_old', 1);");
  }
  for (int run = 0; run < 2; ++run) {  // the upgrade is idempotent
    AccountsDb db(dir.file("accounts.db"));
    RoomStore rooms(db);
    EXPECT_EQ(rooms.role_of("r", "usr_old"), RoomRole::kMember);
    // The room had no record: its first proven opener becomes the owner.
    EXPECT_FALSE(rooms.find("r"));
  }
}

TEST(RelayLogStore, RetainsTheNewestFramesAndNeverReusesNumbers) {
  TempDir dir;
  {
    RelayLog log(dir.file("relay.db"), Retention{100, 1 << 20, kBigBudget});
    for (int i = 1; i <= 130; ++i) log.append("r", frame(i, "m" + std::to_string(i)));
    auto kept = log.after("r", 0);
    ASSERT_FALSE(kept.empty());
    EXPECT_GE(kept.size(), 100u);
    EXPECT_EQ(kept.back().seq, 130);
    EXPECT_EQ(log.after("r", 128).size(), 2u);
  }
  RelayLog reopened(dir.file("relay.db"), Retention{1, 10, kBigBudget});
  EXPECT_EQ(reopened.last_seq("r"), 130);
  reopened.append("r", frame(131, std::string(300 * 1024, 'x')));  // larger than the byte cap
  EXPECT_TRUE(reopened.after("r", 0).empty());
  EXPECT_EQ(reopened.last_seq("r"), 131);
  EXPECT_EQ(reopened.last_seq("empty"), 0);
  EXPECT_EQ(reopened.last_seqs(), (std::vector<std::pair<std::string, std::int64_t>>{{"r", 131}}));
}

TEST(RelayLogStore, ByteRetentionCountsFramesWrittenBeforeSizesWereKept) {
  TempDir dir;
  {
    // A log as written before frame sizes had a table of their own.
    Database old(dir.file("relay.db"), /*durable=*/false);
    old.exec(R"sql(
      CREATE TABLE frames (room TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL,
        conn_id INTEGER NOT NULL, device_id TEXT NOT NULL, text TEXT NOT NULL,
        PRIMARY KEY(room, seq)) WITHOUT ROWID;
      CREATE TABLE rooms (room TEXT PRIMARY KEY, last_seq INTEGER NOT NULL);
      INSERT INTO rooms VALUES('r', 63);
    )sql");
    for (int seq = 61; seq <= 63; ++seq) {
      old.prepare("INSERT INTO frames VALUES('r', ?, 0, 1, 'dev', ?)")
          .bind_all(std::int64_t{seq}, std::string(100, 'o'))
          .run();
    }
  }
  RelayLog log(dir.file("relay.db"), Retention{100, 250, kBigBudget});
  log.append("r", frame(64, std::string(100, 'n')));  // a pruning point
  auto kept = log.after("r", 0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].seq, 63);
  EXPECT_EQ(kept[1].seq, 64);
}

TEST(RelayLogStore, FramesFromBeforeSendersWereKeptLoseTheirConnIds) {
  TempDir dir;
  {
    // A log as written when every frame had a conn id, 0 and "system" for the relay's notices.
    Database old(dir.file("relay.db"), /*durable=*/false);
    old.exec(R"sql(
      CREATE TABLE frames (room TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL,
        conn_id INTEGER NOT NULL, device_id TEXT NOT NULL, text TEXT NOT NULL,
        PRIMARY KEY(room, seq)) WITHOUT ROWID;
      CREATE TABLE rooms (room TEXT PRIMARY KEY, last_seq INTEGER NOT NULL);
      INSERT INTO rooms VALUES('r', 2);
      INSERT INTO frames VALUES('r', 1, 1700000000001, 5, 'bob', 'hello');
      INSERT INTO frames VALUES('r', 2, 1700000000002, 0, 'system', '{"kind":"system"}');
    )sql");
  }
  for (int run = 0; run < 2; ++run) {  // the upgrade is idempotent
    RelayLog log(dir.file("relay.db"), Retention{100, 1 << 20, kBigBudget});
    auto kept = log.after("r", 0);
    ASSERT_EQ(kept.size(), 2u + run);
    EXPECT_EQ(kept[0].conn_id, std::nullopt);
    EXPECT_EQ(kept[0].device_id, "bob");
    EXPECT_EQ(kept[0].ts, 1700000000001);
    EXPECT_EQ(kept[0].text, "hello");
    EXPECT_EQ(kept[1].conn_id, std::nullopt);
    EXPECT_EQ(kept[1].device_id, "relay");
    if (run == 0) {
      log.append("r", RetainedFrame{3, 3, std::nullopt, "relay", "notice"});
      log.flush();
    } else {
      EXPECT_EQ(kept[2].conn_id, std::nullopt);
    }
  }
}

TEST(RelayLogStore, RemembersTheHighestConnIdAcrossRestarts) {
  TempDir dir;
  {
    RelayLog log(dir.file("relay.db"), Retention{100, 1 << 20, kBigBudget});
    EXPECT_EQ(log.last_conn_id(), 0);
    log.append("r", RetainedFrame{1, 1, 40, "a", "x"});
    log.append("s", RetainedFrame{1, 1, 7, "b", "x"});
    log.append("r", RetainedFrame{2, 2, std::nullopt, "relay", "x"});
  }
  RelayLog log(dir.file("relay.db"), Retention{100, 1 << 20, kBigBudget});
  EXPECT_EQ(log.last_conn_id(), 40);
  log.append("r", RetainedFrame{3, 3, 2, "a", "lower ids do not count"});
  log.flush();
  EXPECT_EQ(log.last_conn_id(), 40);
}

TEST(RelayLogStore, ReplayTellsTheOldestRetainedNumber) {
  TempDir dir;
  RelayLog log(dir.file("relay.db"), Retention{5, 1 << 20, kBigBudget});
  auto backlog = [&](const std::string& room, std::int64_t after, std::int64_t upto) {
    std::promise<Backlog> got;
    log.replay(room, after, upto, [&](Backlog b) { got.set_value(std::move(b)); });
    return got.get_future().get();
  };
  EXPECT_EQ(backlog("r", 0, 0).oldest, std::nullopt);
  for (int i = 1; i <= 64; ++i) log.append("r", frame(i, "m"));  // 64 prunes down to 5
  auto b = backlog("r", 60, 64);
  EXPECT_EQ(b.oldest, 60);
  ASSERT_EQ(b.frames.size(), 4u);
  EXPECT_EQ(b.frames.front().seq, 61);
  EXPECT_EQ(backlog("r", 64, 64).frames.size(), 0u);
}

TEST(RelayLogStore, CommittedRunsInOrderOnceTheFrameIsReadable) {
  TempDir dir;
  RelayLog log(dir.file("relay.db"), Retention{1000, 1 << 20, kBigBudget});
  std::mutex mu;
  std::vector<std::int64_t> order;
  std::vector<bool> readable;
  for (int i = 1; i <= 50; ++i) {
    log.append("r", frame(i, "m"), [&, i] {
      // A second connection sees it already: it is committed, not just handed over.
      Database other(dir.file("relay.db"), /*durable=*/false);
      auto s = other.prepare("SELECT COUNT(*) FROM frames WHERE room='r' AND seq=?");
      s.bind(1, std::int64_t{i});
      s.step();
      std::lock_guard lock(mu);
      order.push_back(i);
      readable.push_back(s.integer(0) == 1);
    });
  }
  log.flush();
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i + 1);
    EXPECT_TRUE(readable[i]) << i + 1;
  }
}

TEST(RelayLogStore, ReplayReadsOnlyUpToTheNumberAsked) {
  TempDir dir;
  RelayLog log(dir.file("relay.db"), Retention{1000, 1 << 20, kBigBudget});
  for (int i = 1; i <= 10; ++i) log.append("r", frame(i, "m" + std::to_string(i)));
  std::promise<std::vector<RetainedFrame>> got;
  log.replay("r", 3, 7, [&](Backlog b) { got.set_value(std::move(b.frames)); });
  auto frames = got.get_future().get();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames.front().seq, 4);
  EXPECT_EQ(frames.back().text, "m7");
}

TEST(RelayLogStore, TotalBudgetDropsTheOldestFramesOfAnyRoom) {
  TempDir dir;
  RelayLog log(dir.file("relay.db"), Retention{1000, 1 << 20, 10 * 1000});
  // Room a's frames are older than room b's.
  for (int i = 1; i <= 8; ++i) log.append("a", frame(i, std::string(1000, 'a'), /*ts=*/i));
  for (int i = 1; i <= 8; ++i) log.append("b", frame(i, std::string(1000, 'b'), /*ts=*/100 + i));
  auto a = log.after("a", 0);
  auto b = log.after("b", 0);
  EXPECT_LE((a.size() + b.size()) * 1000, 10u * 1000);
  EXPECT_EQ(b.size(), 8u) << "the newest room keeps everything";
  EXPECT_TRUE(a.empty() || a.front().seq > 1);
  EXPECT_EQ(log.last_seq("a"), 8) << "numbers stay when frames go";
}

TEST(RelayLogStore, FloodLeavesNeitherTheFileNorItsWalLarge) {
  TempDir dir;
  constexpr std::int64_t kMiB = 1024 * 1024;
  {
    RelayLog log(dir.file("relay.db"), Retention{1000, 4 * kMiB, kBigBudget});
    // 96 MiB through one room that keeps 4 MiB, and more than the WAL may keep.
    for (int i = 1; i <= 96; ++i) log.append("r", frame(i, std::string(kMiB, 'x')));
    log.flush();
    log.append("r", frame(97, "small"));  // a write after the last checkpoint trims the WAL
    log.flush();
    EXPECT_LT(std::filesystem::file_size(dir.file("relay.db")), 24 * kMiB);
    EXPECT_LE(std::filesystem::file_size(dir.file("relay.db-wal")), 72 * kMiB);
  }
}

TEST(RelayLogStore, ChatOfSmallFramesOneCommitEachLeavesTheWalSmall) {
  TempDir dir;
  RelayLog log(dir.file("relay.db"), Retention{1000, 1 << 20, kBigBudget});
  // Each commit rewrites whole pages for a few bytes of frame: the WAL grows by pages, not by
  // what the frames hold.
  for (int i = 1; i <= 3000; ++i) {
    log.append("r", frame(i, "hi " + std::to_string(i)));
    log.flush();
  }
  EXPECT_LE(std::filesystem::file_size(dir.file("relay.db-wal")), 72 * 1024 * 1024);
}
