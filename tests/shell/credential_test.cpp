/*
 * Tests where secrets are kept: in a JSON file, or in a keyring with that file as the fallback.
 * KeyringOrFile runs against a FakeKeyring whose State stays with the test, so a test can make the
 * keyring fail or recover between two calls and then look at both places. Secrets move from the
 * file to the keyring when it can be used. The BoundedWorker tests cover jobs with a time limit,
 * closing while a job is stuck, and a task repeated while idle.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "credentials/bounded_worker.h"
#include "credentials/credential_store.h"
#include "credentials/file_credential_store.h"
#include "credentials/keyring_or_file.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class FileCredentialStoreTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path file = temp.path() / "data" / "credentials" / "credentials.json";
  FileCredentialStore store{file};
};

TEST_F(FileCredentialStoreTest, RoundTripAcrossInstancesWithOwnerOnlyModes) {
  // The file does not exist yet, and that reads as an absent entry, not as an error.
  EXPECT_EQ(store.get("tessary.session", "default").value(), std::nullopt);
  ASSERT_TRUE(store.set("tessary.session", "default", "token \xE2\x9C\x93"));
  ASSERT_TRUE(store.set("tessary-identity", "seed", "abc"));
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);

  FileCredentialStore reopened(file);
  EXPECT_EQ(reopened.get("tessary.session", "default").value(), "token \xE2\x9C\x93");
  ASSERT_TRUE(reopened.set("tessary.session", "default", "replaced"));
  // The first instance sees what the second one wrote, so a read must go to the file and not to a
  // copy kept in memory.
  EXPECT_EQ(store.get("tessary.session", "default").value(), "replaced");
  EXPECT_EQ(store.get("tessary.session", "other").value(), std::nullopt);
}

TEST_F(FileCredentialStoreTest, DeleteRemovesOnlyThatEntryAndMissingIsFine) {
  ASSERT_TRUE(store.remove("nothing", "here"));
  ASSERT_TRUE(store.set("s", "a", "1"));
  ASSERT_TRUE(store.set("s", "b", "2"));
  ASSERT_TRUE(store.remove("s", "a"));
  EXPECT_EQ(store.get("s", "a").value(), std::nullopt);
  EXPECT_EQ(store.get("s", "b").value(), "2");
}

TEST_F(FileCredentialStoreTest, UnreadableFileIsReportedAndLeftUntouched) {
  fs::create_directories(file.parent_path());
  testing::write_text(file, "{ truncated");
  Result<std::optional<std::string>> got = store.get("s", "a");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("is unreadable"), std::string::npos) << got.error();
  // Set has to fail as well: writing a new file over one it cannot parse would destroy the secrets
  // already in it.
  EXPECT_FALSE(store.set("s", "a", "1"));
  EXPECT_EQ(testing::read_text(file), "{ truncated");
}

TEST_F(FileCredentialStoreTest, CommandsCheckPayloadsAndAnswerNullWhenAbsent) {
  CommandRegistry registry;
  register_credential_commands(registry, store);
  Json key{{"service", "s"}, {"account", "a"}};
  // An absent entry is a successful answer of null, which the caller can tell apart from a
  // failure.
  EXPECT_TRUE(registry.dispatch({"credential_get", key}).value().is_null());
  Json with_value = key;
  with_value["value"] = "v";
  ASSERT_TRUE(registry.dispatch({"credential_set", with_value}));
  EXPECT_EQ(registry.dispatch({"credential_get", key}).value(), Json("v"));
  EXPECT_TRUE(registry.dispatch({"credential_delete", key}).value().is_null());
  EXPECT_TRUE(registry.dispatch({"credential_get", key}).value().is_null());

  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  // The NUL case builds its string with an explicit length of 3; from the bare literal it would
  // stop at the NUL and be just "a".
  const Case cases[] = {
      {"credential_get", Json{{"service", "s"}},
       "invalid payload for credential_get: `account` must be a text"},
      {"credential_set", key, "invalid payload for credential_set: `value` must be a text"},
      {"credential_set",
       Json{{"service", "s"}, {"account", "a"}, {"value", std::string("a\0b", 3)}},
       "invalid payload for credential_set: `value` must not contain NUL"},
      {"credential_delete", Json{{"service", 1}, {"account", "a"}},
       "invalid payload for credential_delete: `service` must be a text"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry.dispatch({c.command, c.payload}).error(), c.error);
}

TEST(OpenCredentialStore, FileBackendWhenForced) {
  testing::TempDir temp;
  testing::ScopedEnv forced("TESSARY_CREDENTIAL_STORE", "file");
  std::unique_ptr<KeyringOrFile> store = open_credential_store(temp.path());
  ASSERT_TRUE(store->set("s", "a", "v"));
  EXPECT_TRUE(fs::exists(temp.path() / "credentials" / "credentials.json"));
  EXPECT_EQ(store->get("s", "a").value(), "v");
  EXPECT_EQ(store->status()["reason"], "TESSARY_CREDENTIAL_STORE=file");
}

// A keyring in memory whose answers the test decides.
class FakeKeyring : public Keyring {
 public:
  // Lives outside the keyring, which is handed over to the store, so the test can still change the
  // answers and read the entries afterwards.
  struct State {
    std::map<std::pair<std::string, std::string>, std::string> entries;
    // While set, ready() fails with this text; get, set and remove do not look at it.
    std::optional<std::string> not_ready = std::nullopt;
    std::optional<std::string> failing = std::nullopt;
    // Lets this many further set() calls through before failing them with `failing`.
    int sets_before_failing = 0;
    // What became_ready() returns. A test sets it to play a keyring that has come back, and
    // watch() clears it so that each watch starts afresh.
    bool answered_in_background = false;
    int watches = 0;
  };
  explicit FakeKeyring(State& state) : state_(state) {}

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    if (state_.failing) return Failure{*state_.failing};
    auto found = state_.entries.find({service, account});
    // No entry is a success without a value; a Failure would look like a keyring that cannot be
    // used.
    if (found == state_.entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override {
    // The counter goes down only while `failing` is set. With 1, the first call compares 1 <= 0
    // and passes, leaving 0; the next compares 0 <= 0 and fails.
    if (state_.failing && state_.sets_before_failing-- <= 0) return Failure{*state_.failing};
    state_.entries[{service, account}] = value;
    return ok_status();
  }
  Status remove(const std::string& service, const std::string& account) override {
    if (state_.failing) return Failure{*state_.failing};
    state_.entries.erase({service, account});
    return ok_status();
  }
  Status ready() override {
    if (state_.not_ready) return Failure{*state_.not_ready};
    return ok_status();
  }
  void watch() override {
    ++state_.watches;
    state_.answered_in_background = false;
  }
  bool became_ready() const override { return state_.answered_in_background; }

 private:
  State& state_;
};

class KeyringOrFileTest : public ::testing::Test {
 protected:
  KeyringOrFile& open() {
    // Emplace destroys an earlier store before it builds the new one, so a test that opens twice
    // starts with no remembered fallback. The keyring state and the log are declared before
    // `store` and so outlive it.
    store.emplace(std::make_unique<FakeKeyring>(keyring), "", file_path, log);
    return *store;
  }
  // Only warnings and moves are logged.
  std::size_t log_lines() const {
    std::string text = log.str();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testing::TempDir temp;
  fs::path file_path = temp.path() / "credentials" / "credentials.json";
  FileCredentialStore file{file_path};
  FakeKeyring::State keyring;
  std::ostringstream log;
  std::optional<KeyringOrFile> store;
};

TEST_F(KeyringOrFileTest, AnsweringKeyringHoldsTheSecretsAndTheFileStaysAbsent) {
  KeyringOrFile& s = open();
  ASSERT_TRUE(s.set("svc", "acct", "v"));
  EXPECT_EQ(s.get("svc", "acct").value(), "v");
  // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ((keyring.entries[{"svc", "acct"}]), "v");
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_EQ(s.status(), Json({{"store", "keyring"}}));
  EXPECT_EQ(log.str(), "");
}

TEST_F(KeyringOrFileTest, KeyringThatCannotBeUsedFallsBackToTheFileSayingSoOnce) {
  // A keyring refused at the start, and one that stops answering in the middle of a run.
  struct Case {
    const char* name;
    bool fails_later;
  };
  for (const Case c : {Case{"refused at first use", false}, Case{"fails mid-run", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp.path() / "credentials");
    log.str("");
    keyring = {};
    KeyringOrFile& s = open();
    // In the late case one secret goes into the working keyring first, so the store has already
    // chosen the keyring when it begins to fail.
    if (c.fails_later) {
      ASSERT_TRUE(s.set("svc", "early", "in keyring"));
      keyring.failing = "no answer within 3 s";
    } else {
      keyring.not_ready = "no answer within 3 s";
    }
    ASSERT_TRUE(s.set("svc", "acct", "v"));
    EXPECT_EQ(s.get("svc", "acct").value(), "v");
    ASSERT_TRUE(s.remove("svc", "other"));
    EXPECT_EQ(file.get("svc", "acct").value(), "v");
    // Set, get and remove all ran on the file by now, yet only the switch itself was logged, as a
    // single line.
    EXPECT_EQ(log_lines(), 1u) << log.str();
    EXPECT_NE(log.str().find("no answer within 3 s"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(file_path.string()), std::string::npos) << log.str();
    Json status = s.status();
    EXPECT_EQ(status["store"], "file");
    EXPECT_EQ(status["reason"], "no answer within 3 s");
    EXPECT_EQ(status["path"], file_path.string());
    // The fallback asks the keyring once to watch for its return, not again with each call.
    EXPECT_EQ(keyring.watches, 1);
  }
}

TEST_F(KeyringOrFileTest, SecretsMoveToTheKeyringOnceItAnswersAgain) {
  keyring.not_ready = "the keyring is locked";
  KeyringOrFile& s = open();
  ASSERT_TRUE(s.set("svc", "a", "1"));
  ASSERT_TRUE(s.set("svc", "b", "2"));
  // An old value under the same key shows which side wins: the move must overwrite it with the
  // newer one from the file.
  keyring.entries[{"svc", "a"}] = "stale from an older run";

  keyring.not_ready.reset();
  keyring.answered_in_background = true;
  // An ordinary read is enough to trigger the move, and it takes along "a" as well, which was not
  // asked for.
  EXPECT_EQ(s.get("svc", "b").value(), "2");
  EXPECT_EQ((keyring.entries[{"svc", "a"}]), "1");
  EXPECT_EQ((keyring.entries[{"svc", "b"}]), "2");
  EXPECT_TRUE(file.entries().value().empty());
  EXPECT_EQ(s.status()["store"], "keyring");
  EXPECT_NE(log.str().find("moved there"), std::string::npos) << log.str();
}

TEST_F(KeyringOrFileTest, AFileLeftByAnEarlierRunMovesAtFirstUse) {
  // Written directly to the file before the store is opened, as an earlier run in fallback would
  // have left it.
  ASSERT_TRUE(file.set("svc", "a", "from the file"));
  KeyringOrFile& s = open();
  EXPECT_EQ(s.get("svc", "a").value(), "from the file");
  EXPECT_EQ((keyring.entries[{"svc", "a"}]), "from the file");
  EXPECT_TRUE(file.entries().value().empty());
}

TEST_F(KeyringOrFileTest, AMoveFailingHalfWayKeepsEverySecretInTheFile) {
  ASSERT_TRUE(file.set("svc", "a", "1"));
  ASSERT_TRUE(file.set("svc", "b", "2"));
  keyring.failing = "no answer within 3 s";
  // The move copies one secret and fails on the other. The file must still hold both afterwards,
  // so nothing may be deleted from it before the whole move has succeeded.
  keyring.sets_before_failing = 1;
  KeyringOrFile& s = open();
  EXPECT_EQ(s.get("svc", "a").value(), "1");
  EXPECT_EQ(s.get("svc", "b").value(), "2");
  EXPECT_EQ(file.entries().value().size(), 2u);
  EXPECT_EQ(s.status()["store"], "file");
  EXPECT_EQ(keyring.watches, 1);
}

TEST(BoundedWorker, AnOverdueJobIsCancelledAndTheNextStillRuns) {
  using namespace std::chrono_literals;
  BoundedWorker worker(50ms);
  // Shared and captured by value, because run returns after 50 ms while the job may still be using
  // the promise.
  auto saw_cancel = std::make_shared<std::promise<void>>();
  Result<int> overdue = worker.run<int>([saw_cancel](GCancellable* cancellable) -> Result<int> {
    while (!g_cancellable_is_cancelled(cancellable)) std::this_thread::sleep_for(1ms);
    saw_cancel->set_value();
    return 1;
  });
  ASSERT_FALSE(overdue);
  EXPECT_EQ(overdue.error(), "no answer within 50 ms");
  // Waits until the job has really seen its cancel; the same worker must then take the next job.
  saw_cancel->get_future().wait();
  EXPECT_EQ(worker.run<int>([](GCancellable*) -> Result<int> { return 2; }).value(), 2);
}

TEST(BoundedWorker, ClosingDoesNotWaitForAJobThatIgnoresItsCancel) {
  using namespace std::chrono_literals;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  {
    BoundedWorker worker(10ms);
    // The job ignores its cancellable and blocks on `released`, which is only fulfilled after the
    // block. If the worker's destructor waited for the job, the test would hang there.
    EXPECT_FALSE(worker.run<int>([released](GCancellable*) -> Result<int> {
      released.wait();
      return 1;
    }));
  }
  // Lets the job left behind finish, through the shared state it holds itself.
  release->set_value();
}

TEST(BoundedWorker, IdleTaskRepeatsUntilItSucceeds) {
  using namespace std::chrono_literals;
  BoundedWorker worker(1s);
  auto tries = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::promise<void>>();
  worker.repeat_while_idle(1ms, [tries, done] {
    // Returning false asks for another try: the first two calls do so, and the third reports
    // success and ends the repetition.
    if (++*tries < 3) return false;
    done->set_value();
    return true;
  });
  done->get_future().wait();
  // The worker still takes normal jobs afterwards, and the count of 3 shows that the task was not
  // run again after it succeeded.
  EXPECT_EQ(
      worker.run<int>([tries](GCancellable*) -> Result<int> { return tries->load(); }).value(), 3);
}

}  // namespace
}  // namespace tessary
