/*
 * Drives AgentHostController against a shell script that plays the agent host, inside a temporary
 * HOME. A test picks the script's behaviour through the config it saves, starts or checks the
 * host, then compares the controller's answers with the pids the script appends to `starts` and
 * with the kernel's view of those processes. Since start returns before the script has necessarily
 * run, such checks first poll with a bound. Further tests cover EndWatch on the GLib main loop,
 * the log tail, the config path and the bridge commands.
 */
#include "agent_host/agent_host.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "agent_host/end_watch.h"
#include "agent_host/process.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Stands in for the agent host: `start` records its pid and runs until killed, or by the config's
// content logs a refusal and exits 3, or dies by a signal; `doctor` prints the config path and
// an invalid UTF-8 byte, and fails or dies by the config's content.
constexpr const char* kFakeAgentHost = R"SH(#!/bin/sh
case "$1" in
  start)
    echo $$ >> "$(dirname "$0")/starts"
    if grep -q refuse "$3" 2>/dev/null; then
      printf 'error: adapter "claude": command "claude" not found on PATH\nagent-host: not started\n' \
        >> "$(dirname "$3")/agent-host.log"
      exit 3
    fi
    if grep -q crash "$3" 2>/dev/null; then kill -KILL $$; fi
    exec sleep 600 ;;
  doctor)
    printf 'checked %s\n' "$3"
    printf 'bad byte \377 end\n'
    if grep -q signal "$3"; then kill -KILL $$; fi
    if grep -q broken "$3"; then echo 'config is broken' >&2; exit 1; fi
    exit 0 ;;
esac
exit 2
)SH";

// The script finds its own directory through $0 and writes `starts` there, so each install
// directory has its own record. Without the execute permission the spawn would fail.
fs::path install_fake(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path exe = dir / "agent-host";
  testing::write_text(exe, kFakeAgentHost);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// Gives the pids in start order, one per line of the append-only file. An empty result means that
// no script has got as far as recording itself.
std::vector<pid_t> recorded_starts(const fs::path& dir) {
  std::istringstream in(testing::read_text(dir / "starts"));
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so ESRCH
// proves that the process was reaped as well as killed.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The order of the members matters: each one builds on those above it, and HOME points at the
// temporary directory before the controller is made. Destruction runs backwards, so the controller
// ends its child while the directory is still there.
class AgentHostTest : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv home{"HOME", temp.path().string()};
  fs::path bin = temp.path() / "bin";
  fs::path exe = install_fake(bin);
  AgentHostController controller{{exe}};
};

TEST_F(AgentHostTest, StartTwiceKeepsOneProcessAndStopKillsAndReapsIt) {
  Result<AgentHostStatus> first = controller.start();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first.value().running);
  Result<AgentHostStatus> second = controller.start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second.value().running);
  // The fake records itself once it runs; give it the moment it needs to write.
  for (int i = 0; i < 200 && recorded_starts(bin).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<pid_t> pids = recorded_starts(bin);
  // A second spawn would have appended a pid of its own, so one line means that the second start
  // kept the running process.
  ASSERT_EQ(pids.size(), 1u);

  Result<AgentHostStatus> stopped = controller.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped.value().running);
  EXPECT_TRUE(process_gone(pids[0])) << "killed and reaped, not left a zombie";
}

// Stop with nothing running is a success, not an error. Restart relies on that: it stops first,
// and here acts as a plain start.
TEST_F(AgentHostTest, StopAndRestartWithNothingRunning) {
  Result<AgentHostStatus> stopped = controller.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped.value().running);

  Result<AgentHostStatus> restarted = controller.restart();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(restarted.value().running);
}

TEST_F(AgentHostTest, ProcessKilledFromOutsideIsNoticedAndStartedAgain) {
  ASSERT_TRUE(controller.start());
  // At most 200 rounds of 10 ms, about 2 s. The pid to kill comes from the script's record, so the
  // test cannot go on before it is written.
  for (int i = 0; i < 200 && recorded_starts(bin).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(recorded_starts(bin).size(), 1u);
  ::kill(recorded_starts(bin)[0], SIGKILL);
  bool running = true;
  // The kill takes effect asynchronously, so status is asked again for up to about 5 s until it
  // notices that the child has ended.
  for (int i = 0; i < 500 && running; ++i) {
    running = controller.status().running;
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running);

  ASSERT_TRUE(controller.start());
  // The first pid stays in the file, so the new process shows up as a second line.
  for (int i = 0; i < 200 && recorded_starts(bin).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recorded_starts(bin).size(), 2u);
  EXPECT_TRUE(controller.status().running);
}

TEST_F(AgentHostTest, ReleasingTheStateKillsTheRunningAgentHost) {
  pid_t pid = 0;
  {
    // A controller of its own, because its destructor is what is being tested; the fixture's
    // controller starts nothing here. The pid is copied out of the block for the check afterwards.
    AgentHostController scoped{{exe}};
    ASSERT_TRUE(scoped.start());
    for (int i = 0; i < 200 && recorded_starts(bin).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(recorded_starts(bin).size(), 1u);
    pid = recorded_starts(bin)[0];
  }
  // There is no polling here: the destructor must have killed and reaped the child before it
  // returns.
  EXPECT_TRUE(process_gone(pid));
}

// A failed check is still a successful call: the Result holds a value whose `ok` is false.
// "broken" exits with 1 after writing to stderr, while "signal" makes the script kill itself
// before that, which leaves stderr empty.
TEST_F(AgentHostTest, DoctorReportsExitStatusAndOutputWithReplacementCharacters) {
  struct Case {
    const char* config;
    bool ok;
    const char* err;
  };
  for (const Case& c :
       {Case{"good = true\n", true, ""}, Case{"broken = true\n", false, "config is broken\n"},
        Case{"signal = true\n", false, ""}}) {
    ASSERT_TRUE(controller.save_config(c.config));
    Result<AgentHostDoctorResult> result = controller.doctor();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().ok, c.ok) << c.config;
    // The script prints both lines before it looks at the config, so the output is the same in the
    // three cases. Its octal \377 is the byte 0xFF, which is not valid UTF-8 and comes back as
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(result.value().out,
              "checked " + agent_host_config_path().string() + "\nbad byte \xEF\xBF\xBD end\n");
    EXPECT_EQ(result.value().err, c.err);
  }
  // The self-check never touches the stored handle.
  EXPECT_FALSE(controller.status().running);
}

// Without an executable, status carries the reason and start and doctor fail with the same text,
// but stop still succeeds because there is nothing to end.
TEST_F(AgentHostTest, MissingExecutable) {
  AgentHostController missing{{temp.path() / "nowhere" / "agent-host"}};
  AgentHostStatus status = missing.status();
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.exe_path);
  EXPECT_EQ(status.error, kAgentHostMissingText);
  EXPECT_EQ(missing.start().error(), kAgentHostMissingText);
  EXPECT_EQ(missing.doctor().error(), kAgentHostMissingText);
  EXPECT_TRUE(missing.stop());
}

TEST_F(AgentHostTest, DirectoryInACandidatePlaceIsFoundButCannotStart) {
  fs::path dir = temp.path() / "dir-candidate" / "agent-host";
  fs::create_directories(dir);
  // The working script is listed second on purpose: the search settles on the first path that
  // exists, and a failed start does not move on to the next candidate.
  AgentHostController controller_with_dir{{dir, exe}};
  AgentHostStatus status = controller_with_dir.status();
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.exe_path, dir);
  Result<AgentHostStatus> started = controller_with_dir.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(controller_with_dir.status().running);
}

TEST_F(AgentHostTest, EarlierCandidateWins) {
  fs::path packaged = install_fake(temp.path() / "packaged");
  // The first path does not exist and is skipped; of the two that do, the earlier one is returned.
  EXPECT_EQ(locate_agent_host({temp.path() / "absent", packaged, exe}).value(), packaged);
}

TEST_F(AgentHostTest, StatusJsonMembersInOrder) {
  Json json = to_json(controller.status());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The comparison includes the order, so it also depends on Json keeping its members in the order
  // in which they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "running", "config_path", "exe_path",
                                            "error", "last_exit"}));
  EXPECT_EQ(json["exe_path"], exe.string());
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["last_exit"].is_null());

  AgentHostStatus ended = controller.status();
  // An end by signal has no exit code, and the missing one is written as null instead of being
  // left out.
  ended.last_exit = AgentHostExit{std::nullopt, 9, "line"};
  EXPECT_EQ(to_json(ended)["last_exit"].dump(), R"({"code":null,"signal":9,"log_tail":"line"})");

  // The struct's `out` and `err` appear as "stdout" and "stderr" in the JSON.
  Json doctor = to_json(AgentHostDoctorResult{true, "o", "e"});
  EXPECT_EQ(doctor.dump(), R"({"ok":true,"stdout":"o","stderr":"e"})");
}

// Waits, with a generous bound, until the agent host is seen to have ended.
AgentHostStatus status_once_ended(AgentHostController& controller) {
  AgentHostStatus status = controller.status();
  // After 1000 waits of 10 ms, about 10 s, the last status is returned even if the host still
  // runs, so callers must check `running` themselves.
  for (int i = 0; i < 1000 && status.running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = controller.status();
  }
  return status;
}

TEST_F(AgentHostTest, AnEndTheUserDidNotAskForIsReportedUntilTheNextStartOrStop) {
  struct Case {
    const char* config;
    std::optional<int> code;
    std::optional<int> signal;
    std::string log_tail;
  };
  // The script ends its second line with a newline; the tail comes back without it.
  const std::string refusal =
      "error: adapter \"claude\": command \"claude\" not found on PATH\nagent-host: not started";
  // Code and signal exclude each other: the refusal exits with 3 and has no signal, the crash dies
  // by SIGKILL and has no code.
  for (const Case& c : {Case{"refuse = true\n", 3, std::nullopt, refusal},
                        Case{"crash = true\n", std::nullopt, SIGKILL, ""}}) {
    // The crash case writes nothing to the log, so lines left by the refusal before it would turn
    // up in its expected empty tail.
    fs::remove(agent_host_log_path());
    ASSERT_TRUE(controller.save_config(c.config));
    Result<AgentHostStatus> started = controller.start();
    ASSERT_TRUE(started) << started.error();
    // Start succeeds even though the script is about to quit; the end is only seen by a later
    // status. In the second round this also shows that starting cleared the reason left by the
    // first.
    EXPECT_FALSE(started.value().last_exit);

    AgentHostStatus ended = status_once_ended(controller);
    ASSERT_FALSE(ended.running) << c.config;
    ASSERT_TRUE(ended.last_exit) << c.config;
    EXPECT_EQ(ended.last_exit->code, c.code) << c.config;
    EXPECT_EQ(ended.last_exit->signal, c.signal) << c.config;
    EXPECT_EQ(ended.last_exit->log_tail, c.log_tail) << c.config;
    EXPECT_TRUE(controller.status().last_exit) << "the reason stays while nothing else happens";
  }

  // Stopping, even with nothing running, and starting again both clear the old reason.
  Result<AgentHostStatus> stopped = controller.stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped.value().last_exit);
  // A new refusal is provoked so that the good start below has an old reason to clear.
  ASSERT_TRUE(controller.save_config("refuse = true\n"));
  ASSERT_TRUE(controller.start());
  ASSERT_TRUE(status_once_ended(controller).last_exit);
  ASSERT_TRUE(controller.save_config("good = true\n"));
  Result<AgentHostStatus> again = controller.start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.value().running);
  EXPECT_FALSE(again.value().last_exit);
  ASSERT_TRUE(controller.stop());
}

TEST_F(AgentHostTest, StartHandsEachNewProcessToTheWatcher) {
  std::vector<pid_t> watched;
  // The callback refers to a local that is gone before the fixture's controller is, so nothing may
  // be started after the test body ends.
  controller.on_started([&watched](pid_t pid) { watched.push_back(pid); });
  ASSERT_TRUE(controller.start());
  ASSERT_TRUE(controller.start()) << "already running: nothing new to watch";
  ASSERT_EQ(watched.size(), 1u);
  for (int i = 0; i < 200 && recorded_starts(bin).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The script's $$ equals the pid given to the callback, which shows that the script is the
  // spawned process itself and not the child of a wrapper.
  EXPECT_EQ(recorded_starts(bin), watched);
  ASSERT_TRUE(controller.stop());
}

// Turns the default main loop until `done` or a generous bound.
void iterate_until(const std::function<bool()>& done) {
  // Each round handles whatever is ready without blocking, then sleeps 10 ms unless `done` already
  // holds. The bound is about 10 s, and running into it is not reported, so the caller checks the
  // outcome.
  for (int i = 0; i < 1000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(EndWatch, ReportsAnEndOnTheMainLoopAndLeavesTheExitStatusToTheOwner) {
  int ended = 0;
  EndWatch watch([&ended] { ++ended; });
  Result<pid_t> pid = spawn_detached("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(pid) << pid.error();
  watch.watch(pid.value());
  // The callback is delivered by the main loop, so it cannot be seen until somebody turns that
  // loop.
  iterate_until([&ended] { return ended > 0; });
  EXPECT_EQ(ended, 1);

  int status = 0;
  // With WNOHANG, waitpid returns the pid only if the ended child is still waiting to be reaped.
  // Had the watch collected it, the call would return -1 and the exit status 7 would be lost.
  ASSERT_EQ(::waitpid(pid.value(), &status, WNOHANG), pid.value()) << "the watch did not reap";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(EndWatch, StoppedWatchReportsNothing) {
  int ended = 0;
  EndWatch watch([&ended] { ++ended; });
  Result<pid_t> pid = spawn_detached("/bin/sleep", {"600"});
  ASSERT_TRUE(pid) << pid.error();
  watch.watch(pid.value());
  // The watch is stopped while the process still runs, so the end comes strictly after the stop.
  watch.stop();
  ASSERT_EQ(::kill(pid.value(), SIGKILL), 0);
  reap(pid.value());
  // A later watch after stop is refused too.
  Result<pid_t> quick = spawn_detached("/bin/true", {});
  ASSERT_TRUE(quick);
  watch.watch(quick.value());
  reap(quick.value());
  // Nothing is expected, so there is no condition to wait for; a few non-blocking turns give a
  // wrongly queued callback the chance to run.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ended, 0);
}

TEST(AgentHostLogTail, LastLinesOfTheLog) {
  TempDir temp;
  fs::path log = temp.path() / "agent-host.log";
  EXPECT_EQ(log_tail(log, 3), "") << "no log yet";

  // Two such lines and "last" make 5001 + 5001 + 5 = 10007 bytes. The last 8192 begin 1815 bytes
  // into the first line, so that one is dropped and the second survives whole.
  std::string long_line(5000, 'x');
  struct Case {
    std::string text;
    std::string tail;
  };
  // Newlines at the end are dropped before lines are counted, so "a\nb\nc\nd\n\n" gives b, c and
  // d. An empty line in the middle does count, so "a\n\nc" is three lines already.
  for (const Case& c : {
           Case{"", ""},
           Case{"one\n", "one"},
           Case{"a\nb\nc\nd\n\n", "b\nc\nd"},
           Case{"a\n\nc", "a\n\nc"},
           Case{"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
           // Only the last 8 KiB are read, and the line cut there is left out.
           Case{long_line + "\n" + long_line + "\nlast\n", long_line + "\nlast"},
       }) {
    testing::write_text(log, c.text);
    EXPECT_EQ(log_tail(log, 3), c.tail) << c.text.substr(0, 40);
  }
}

TEST_F(AgentHostTest, SaveConfigCreatesTheDirectoryAndWritesOwnerOnly) {
  fs::path expected = temp.path() / ".tessary" / "agent-host.toml";
  ASSERT_FALSE(fs::exists(expected.parent_path()));
  Result<fs::path> saved = controller.save_config("a = 1\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), expected);
  EXPECT_EQ(testing::read_text(expected), "a = 1\n");
  EXPECT_EQ(testing::mode_of(expected), 0600u);

  ASSERT_TRUE(controller.save_config("b = 2\n"));
  EXPECT_EQ(testing::read_text(expected), "b = 2\n");
  // Saving twice must leave the config as the only entry in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(expected.parent_path()), {}), 1)
      << "no temporary file is left behind";
}

TEST_F(AgentHostTest, SaveConfigFailureIsAnOsErrorText) {
  // A plain file takes the name of the directory, so the directory cannot be created.
  testing::write_text(temp.path() / ".tessary", "a file where the directory should be");
  Result<fs::path> saved = controller.save_config("a = 1\n");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find(" (os error "), std::string::npos) << saved.error();
}

TEST(AgentHostConfigPath, HomeThenUserProfileThenWorkingDirectory) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    fs::path expected;
  };
  // HOME wins when both variables are set, USERPROFILE is used only without it, and with neither
  // the path is relative to the working directory.
  for (const Case& c : {Case{"/h", "/u", "/h/.tessary/agent-host.toml"},
                        Case{std::nullopt, "/u", "/u/.tessary/agent-host.toml"},
                        Case{std::nullopt, std::nullopt, "./.tessary/agent-host.toml"}}) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(agent_host_config_path(), c.expected);
  }
}

TEST_F(AgentHostTest, PoisonedLockRefusesStartAndStop) {
  // An exception that leaves the callback poisons the lock for good. Start, stop and restart then
  // report that, while status still answers and says that nothing is running.
  EXPECT_THROW(controller.state().with_lock(
                   [](std::optional<ChildHandle>&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_FALSE(controller.status().running);
  EXPECT_EQ(controller.start().error(), kPoisonedLockText);
  EXPECT_EQ(controller.stop().error(), kPoisonedLockText);
  EXPECT_EQ(controller.restart().error(), kPoisonedLockText);

  // The refused start has already spawned an agent host nobody tracks: end it here, or every
  // run leaves one behind.
  for (int i = 0; i < 200 && recorded_starts(bin).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<pid_t> pids = recorded_starts(bin);
  ASSERT_EQ(pids.size(), 1u) << "only start spawns; a refused stop makes restart spawn nothing";
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // The controller holds no handle to this child, so the test, as its parent, has to collect it;
  // otherwise it would stay a zombie and process_gone would be false.
  reap(pids[0]);
  EXPECT_TRUE(process_gone(pids[0]));
}

TEST_F(AgentHostTest, CommandsValidateTheirPayload) {
  CommandRegistry registry;
  register_agent_host_commands(registry, controller);
  // A number in place of the text is refused with an error that names both the command and the
  // member.
  Result<Json> bad = registry.dispatch({"agent_host_save_config", Json{{"toml", 1}}});
  EXPECT_EQ(bad.error(), "invalid payload for agent_host_save_config: `toml` must be a text");
  Result<Json> saved = registry.dispatch({"agent_host_save_config", Json{{"toml", "x = 1\n"}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), (temp.path() / ".tessary" / "agent-host.toml").string());
}

}  // namespace
}  // namespace tessary
