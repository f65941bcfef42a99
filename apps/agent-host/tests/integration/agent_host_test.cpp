// The agent host against the real relay server, driven by scripted people in a room.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "harness.h"

namespace agent_host::testing {
namespace {

namespace fs = std::filesystem;

// Shared by the main agent host, the extra ones and the participants. Both configuration writers
// spell the same name in join_rooms, so a change here has to be made there too.
const char* ROOM = "default";

// Builds one server-sent event in the shape that stream_path "choices.0.delta.content" reads:
// sse("Hel") gives data: {"choices":[{"delta":{"content":"Hel"}}]} and a blank line. The blank
// line ends the event, so without it the next piece would run into this one.
std::string sse(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

struct RunResult {
  int status;
  std::string out;
};
// Runs a shell command to its end and keeps its exit code. Standard error is merged into the
// output, so a test can search for a message without knowing which stream it was written to.
RunResult run(const std::string& command) {
  RunResult r{0, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  // Reads until the pipe is empty before pclose waits for the child; a child with more output than
  // the pipe holds would otherwise block and never exit.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = WEXITSTATUS(::pclose(p));
  return r;
}

// One relay server, three fake model services and one agent host are started once and shared by
// the tests of this suite. State therefore carries over: the audit database grows and rate budgets
// keep counting. Tests stay apart by using fresh device ids or their own accounts, and by
// filtering on invocation id or caller. A test that needs other limits starts a second agent host
// with extra_agent.
class AgentHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init returns 1 when the library is already set up, so the check accepts anything but
    // a negative result.
    ASSERT_GE(sodium_init(), 0);
    // The process id keeps parallel test runs apart, and the removal below clears what an earlier
    // process with the same id may have left.
    dir_ = new fs::path(fs::temp_directory_path() / ("agent-host-it-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    server_ = new Server(*dir_);
    refusing_model_ =
        new FakeModel(401, {R"({"error":{"message":"bad key"}})"}, "application/json");
    // The JSON is cut inside the string "whole answer", so the adapter has to join the pieces
    // before it can parse the body.
    whole_model_ = new FakeModel(
        200, {R"({"model":"m","response":"whole ans)", R"(wer","done":true})"}, "application/json");
    // The stream opens with a comment line (": hi"), which carries no data, and then splits "Hello
    // world" into "Hel", "lo wo" and "rld".
    model_ =
        new FakeModel(200, {": hi\n\n", sse("Hel"), sse("lo wo"), sse("rld"), "data: [DONE]\n\n"},
                      "text/event-stream");
    // The server and the models must exist by now, since config_text asks them for their address
    // and ports. The temporary stream closes at the end of this statement, so the file is complete
    // before the agent host is started on it.
    std::ofstream(*dir_ / "agent.toml") << config_text();
    agent_ = new Process(AGENT_HOST_BINARY, {"start", "--config", (*dir_ / "agent.toml").string()},
                         *dir_ / "agent.log");
    // Waits until the room knows the echo adapter; a mention sent earlier could find nobody to run
    // it.
    ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"))
        << "the agent host did not announce its adapters; see " << (*dir_ / "agent.log");
  }
  // The agent host goes first, while the relay and the models it talks to still exist. The
  // directory goes last because the log, configuration and audit files of the processes above live
  // in it.
  static void TearDownTestSuite() {
    delete agent_;
    delete model_;
    delete refusing_model_;
    delete whole_model_;
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Writes the configuration of the shared agent host. The high rate_per_min matters because
  // anonymous callers draw on one common budget, which nearly every test here uses. The raw string
  // is interrupted three times to insert a model's port. In the "argv" adapter the last argument
  // becomes the script's $0, so "$@" holds just what the agent host appends. In "stubborn" the
  // trap is set before the echo, so a test that has seen output knows interrupts are already
  // ignored.
  static std::string config_text() {
    return "relay_url = \"" + server_->agent_url() + "\"\nauth_token = \"" + Server::AGENT_TOKEN +
           "\"\ndevice_id = \"test-agent\"\njoin_rooms = [\"default\"]\n\n[gate]\n"
           "rate_per_min = 1000\nallowed_paths = [\"" +
           (*dir_ / "workspace").string() + "\"]\naudit_db = \"" + (*dir_ / "audit.db").string() +
           "\"\n" + R"(
[[adapter]]
id = "echo"
kind = "cli"
command = "echo"
end_of_options = false
trust_scope = "auto"

[[adapter]]
id = "argv"
kind = "cli"
command = "sh"
args = ["-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "argv"]
trust_scope = "auto"

[[adapter]]
id = "ls"
kind = "cli"
command = "ls"
trust_scope = "auto"

[[adapter]]
id = "fds"
kind = "cli"
command = "sh"
args = ["-c", "ls -1 /proc/$$/fd"]
trust_scope = "auto"

[[adapter]]
id = "size"
kind = "cli"
command = "sh"
args = ["-c", "echo ready; read x; stty size"]
trust_scope = "auto"

[[adapter]]
id = "cat"
kind = "cli"
command = "sh"
args = ["-c", "echo ready; exec cat"]
trust_scope = "auto"

[[adapter]]
id = "stubborn"
kind = "cli"
command = "sh"
args = ["-c", "trap '' INT; echo started; sleep 30"]
trust_scope = "auto"

[[adapter]]
id = "crash"
kind = "cli"
command = "sh"
args = ["-c", "echo going; kill -SEGV $$"]
trust_scope = "auto"

[[adapter]]
id = "guarded"
kind = "cli"
command = "echo"
end_of_options = false
trust_scope = "confirm-each"

[[adapter]]
id = "once"
kind = "cli"
command = "echo"
end_of_options = false
trust_scope = "confirm-once"

[[adapter]]
id = "nope"
kind = "cli"
command = "echo"
trust_scope = "deny"

[[adapter]]
id = "model"
kind = "http"
url = "http://127.0.0.1:)" +
           std::to_string(model_->port()) + R"(/v1/chat/completions"
trust_scope = "auto"
timeout_seconds = 20
stream = true
stream_format = "openai-sse"
stream_path = "choices.0.delta.content"
body_template = '{"model":"m","stream":true,"messages":[{"role":"user","content":{prompt}}]}'

[[adapter]]
id = "refusing"
kind = "http"
url = "http://127.0.0.1:)" +
           std::to_string(refusing_model_->port()) + R"(/v1/chat/completions"
trust_scope = "auto"
stream = true
stream_format = "openai-sse"
stream_path = "choices.0.delta.content"
body_template = '{"messages":[{"role":"user","content":{prompt}}]}'

[[adapter]]
id = "whole"
kind = "http"
url = "http://127.0.0.1:)" +
           std::to_string(whole_model_->port()) + R"(/api/generate"
trust_scope = "auto"
stream = false
response_path = "response"
body_template = '{"model":"m","prompt":{prompt},"stream":false}'
)";
  }

  // A second agent host in the same room with its own [gate] settings (the lines after
  // "[gate]" besides the paths), adapters and audit database.
  static std::unique_ptr<Process> extra_agent(const std::string& name, const std::string& gate,
                                              const std::string& adapters,
                                              const std::string& first_adapter,
                                              const std::vector<std::string>& env = {}) {
    // The name also becomes the device id and the stem of the log and audit files, so it has to
    // differ between extra agent hosts. The gate text is followed directly by allowed_paths and
    // must end with a newline. The adapter ids should be new in the room, as the shared agent host
    // is announcing its own there.
    const fs::path config = *dir_ / (name + ".toml");
    std::ofstream(config) << "relay_url = \"" << server_->agent_url() << "\"\nauth_token = \""
                          << Server::AGENT_TOKEN << "\"\ndevice_id = \"" << name
                          << "\"\njoin_rooms = [\"default\"]\n\n[gate]\n"
                          << gate << "allowed_paths = [\"" << (*dir_ / "workspace").string()
                          << "\"]\naudit_db = \"" << (*dir_ / (name + "-audit.db")).string()
                          << "\"\n\n"
                          << adapters;
    auto agent = std::make_unique<Process>(
        AGENT_HOST_BINARY, std::vector<std::string>{"start", "--config", config.string()},
        *dir_ / (name + ".log"), env);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The caller owns the returned process, which ends when the pointer goes out
    // of scope.
    EXPECT_TRUE(wait_for_adapter(server_->port(), ROOM, first_adapter))
        << "see " << (*dir_ / (name + ".log"));
    return agent;
  }

  // The audit rows (event, detail) of the callers matching a GLOB pattern ("anon:" and the
  // device id, or the account id).
  static std::vector<std::pair<std::string, std::string>> audit_of(const fs::path& db_file,
                                                                   const std::string& caller) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // GLOB serves both uses: "anon:*" collects the rows of all anonymous callers, while an account
    // id without wildcards matches itself alone. Ordering by id gives the rows in the order they
    // were added, so front() is the oldest.
    sqlite3_prepare_v2(db, "SELECT event, detail FROM audit WHERE caller GLOB ? ORDER BY id", -1,
                       &st, nullptr);
    sqlite3_bind_text(st, 1, caller.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Captures the text by value, since the returned function is used after the argument may be
  // gone.
  static std::function<bool(const nlohmann::json&)> notice_with(const std::string& text) {
    return [text](const nlohmann::json& j) {
      return j.value("kind", "") == "system" && j.value("text", "").find(text) != std::string::npos;
    };
  }

  // Counts over the frames received so far, so the caller must first wait for an event that comes
  // after the last notice it wants counted.
  static int count_notices(Participant& p, const std::string& text) {
    int n = 0;
    for (const auto& f : p.frames()) {
      // With exceptions off, a frame that is not JSON gives a discarded value. The is_object test
      // has to come first, because value() throws on anything but an object.
      auto j = nlohmann::json::parse(f, nullptr, false);
      n += j.is_object() && notice_with(text)(j);
    }
    return n;
  }

  // Gives a new anonymous identity on each call, "anon-t1", then "anon-t2" and so on, so that one
  // test's participants are not taken for another's.
  static std::string device() {
    static int n = 0;
    return "anon-t" + std::to_string(++n);
  }

  // Sends a mention and answers the id of the invocation it started (from its first output).
  static std::string invoke(Participant& p, const std::string& text, const std::string& adapter) {
    // Remembers the invocation ids this participant has already seen. The shared room shows it
    // other people's runs, and its own earlier ones of the same adapter, which must not be
    // mistaken for the new one.
    std::set<std::string> earlier;
    for (const auto& f : p.frames()) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object()) earlier.insert(j.value("invocation_id", ""));
    }
    p.send(text);
    // An end frame counts as well as output, because a program may print nothing: the "tick"
    // adapter runs true, and its first frame is the end.
    auto out = p.wait_json([&](const nlohmann::json& j) {
      if (earlier.count(j.value("invocation_id", ""))) return false;
      return (j.value("kind", "") == "agent-output" || j.value("kind", "") == "agent-output-eof") &&
             j.value("adapter_id", "") == adapter;
    });
    // An empty id means nothing started in time. Tests check for it, or notice it when the wait
    // for the end of that id fails.
    return out ? out->value("invocation_id", "") : "";
  }

  // Matches the id as well as the kind, since the ends of other runs in the room arrive here too.
  // The result is empty when the wait runs out, so tests assert it before they dereference it.
  static std::optional<nlohmann::json> wait_eof(Participant& p, const std::string& id) {
    return p.wait_json([&](const nlohmann::json& j) {
      return j.value("kind", "") == "agent-output-eof" && j.value("invocation_id", "") == id;
    });
  }

  // Polls the joined output of the run, so a text split over several frames is still found. It
  // gives up after 500 rounds of 20 ms, about ten seconds.
  static bool wait_output(Participant& p, const std::string& id, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (p.output_of(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::optional<nlohmann::json> wait_request(Participant& p) {
    return p.wait_json(
        [](const nlohmann::json& j) { return j.value("kind", "") == "approval-request"; }, 3s);
  }

  // The audit trail of one invocation, oldest first.
  static std::vector<std::string> audit_events(const std::string& invocation_id) {
    // Reads the database of the shared agent host while that process is still running, hence the
    // read-only open. Runs of an extra agent host are not in here; those have a file of their own.
    sqlite3* db = nullptr;
    sqlite3_open_v2((*dir_ / "audit.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT event FROM audit WHERE invocation_id = ? ORDER BY id", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, invocation_id.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Plain pointers, so that TearDownTestSuite decides the order of destruction instead of leaving
  // it to the end of the program.
  static inline fs::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline FakeModel* model_ = nullptr;
  static inline FakeModel* refusing_model_ = nullptr;
  static inline FakeModel* whole_model_ = nullptr;
  // Replaced by the test that stops and restarts the agent host, so no test should keep a copy of
  // this pointer.
  static inline Process* agent_ = nullptr;
};

TEST_F(AgentHostTest, EchoStreamsThroughARealTerminalAndEndsWithDone) {
  Participant caller(server_->port(), ROOM, device());
  Participant viewer(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@echo hi there", "echo");
  ASSERT_FALSE(id.empty());
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_EQ(caller.output_of(id), "hi there\r\n");  // the terminal turns LF into CRLF
  ASSERT_TRUE(wait_eof(viewer, id)) << "watching is open to everyone in the room";
  EXPECT_EQ(viewer.output_of(id), "hi there\r\n");
}

// Follows a new size from the caller down to the program. The script blocks in "read x" until a
// line arrives, which leaves time to resize the terminal before stty looks at it.
TEST_F(AgentHostTest, InputAndResizeRoundTrip) {
  Participant caller(server_->port(), ROOM, device());
  Participant viewer(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@size", "size");
  ASSERT_FALSE(id.empty());
  caller.send(nlohmann::json{
      {"kind", "terminal-resize"}, {"invocation_id", id}, {"cols", 100}, {"rows", 30}});
  // Has to come before the input: the acknowledgement shows that the size was applied, and stty
  // would otherwise race with the resize. It is awaited at the viewer to prove it goes to the room
  // and not just to the sender.
  auto ack = viewer.wait_json([&](const nlohmann::json& j) {
    return j.value("kind", "") == "terminal-resize-ack" && j.value("invocation_id", "") == id;
  });
  ASSERT_TRUE(ack) << "acknowledgements reach every viewer";
  EXPECT_EQ((*ack)["cols"], 100);
  EXPECT_EQ((*ack)["rows"], 30);
  // The carriage return is what the Enter key sends; the terminal turns it into the newline that
  // ends "read". stty then prints rows before columns, so 100 columns by 30 rows shows up as "30
  // 100".
  caller.send(nlohmann::json{{"kind", "terminal-input"}, {"invocation_id", id}, {"data", "go\r"}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_NE(caller.output_of(id).find("30 100"), std::string::npos) << caller.output_of(id);
}

TEST_F(AgentHostTest, OnlyTheCallerTypesAndCancels) {
  Participant caller(server_->port(), ROOM, device());
  Participant intruder(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  // The intruder sees the output, so it knows the id and is watching. What stops it below is who
  // it is, not a lack of information.
  ASSERT_TRUE(wait_output(intruder, id, "ready"));
  intruder.send(nlohmann::json{
      {"kind", "terminal-input"}, {"invocation_id", id}, {"data", "intruder-marker\r"}});
  intruder.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  caller.send(nlohmann::json{
      {"kind", "terminal-input"}, {"invocation_id", id}, {"data", "caller-marker\r"}});
  // The second copy can come only from a cat that is still running and reading, so the run has
  // outlived the intruder's attempts if they were handled by then.
  ASSERT_TRUE(wait_output(caller, id, "caller-marker\r\ncaller-marker"))
      << "the terminal echo and cat's copy of the caller's line";
  EXPECT_EQ(caller.output_of(id).find("intruder-marker"), std::string::npos);
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "cancelled");
  // Repeated after the end, to catch input from the intruder that arrived later than the first
  // check.
  EXPECT_EQ(caller.output_of(id).find("intruder-marker"), std::string::npos);
}

// Guards against two viewers of different sizes resizing the terminal back and forth forever. The
// viewer reports 120x40, sees the acknowledgement of 100x30, reports once more and gets no answer,
// so the exchange dies down.
TEST_F(AgentHostTest, ViewersWithOtherSizesSettle) {
  Participant caller(server_->port(), ROOM, device());
  Participant viewer(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  // Each side behaves like a terminal block: report its size, and report again (at most
  // three times) when an acknowledgement disagrees with it.
  struct View {
    Participant& p;
    int cols, rows;
    int reports = 0;
    // Index of the first frame not yet handled, so an acknowledgement is answered once and not
    // again in each round.
    size_t seen = 0;
  } views[] = {{caller, 100, 30}, {viewer, 120, 40}};
  auto report = [&](View& v) {
    ++v.reports;
    v.p.send(nlohmann::json{
        {"kind", "terminal-resize"}, {"invocation_id", id}, {"cols", v.cols}, {"rows", v.rows}});
  };
  for (View& v : views) report(v);
  // Twenty rounds of 50 ms give both sides about a second to settle, or to show that they do not.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(50ms);
    for (View& v : views) {
      const auto frames = v.p.frames();
      for (; v.seen < frames.size(); ++v.seen) {
        auto j = nlohmann::json::parse(frames[v.seen], nullptr, false);
        if (!j.is_object() || j.value("kind", "") != "terminal-resize-ack") continue;
        // The first report is already counted, so the limit of 4 leaves room for three repeats.
        if ((j["cols"] != v.cols || j["rows"] != v.rows) && v.reports < 4) report(v);
      }
    }
  }
  int acks = 0;
  nlohmann::json last;
  for (const auto& f : viewer.frames()) {
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "terminal-resize-ack") ++acks, last = j;
  }
  EXPECT_EQ(acks, 1) << "only the caller's size is applied and acknowledged";
  EXPECT_EQ(last["cols"], 100);
  // One report at the start and one after the caller's acknowledgement. A third would mean that a
  // further acknowledgement had arrived.
  EXPECT_LE(views[1].reports, 2);
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  ASSERT_TRUE(wait_eof(caller, id));
}

TEST_F(AgentHostTest, InvocationListNamesWhatStillRuns) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  // Joins after the run has begun, so the query is the way it learns of a run whose first output
  // it may have missed.
  Participant late(server_->port(), ROOM, device());
  late.send(nlohmann::json{{"kind", "invocation-list-query"}});
  auto list = late.wait_json(
      [](const nlohmann::json& j) { return j.value("kind", "") == "invocation-list"; });
  ASSERT_TRUE(list);
  // Looks for the id among the others instead of comparing the whole list, since the room is
  // shared and other runs may be listed.
  EXPECT_NE(std::find((*list)["active"].begin(), (*list)["active"].end(), id),
            (*list)["active"].end());
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  ASSERT_TRUE(wait_eof(caller, id));
}

// The child ignores the interrupt and would sleep for 30 seconds. The end reason tells a run that
// had to be killed from one that stopped when asked, which ends as "cancelled".
TEST_F(AgentHostTest, CancelOfAProgramIgnoringInterruptsEndsWithTimeoutKill) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@stubborn", "stubborn");
  ASSERT_FALSE(id.empty());
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "timeout_kill");
}

// The shell sends itself SIGSEGV. The reason names the signal, and the echo afterwards shows that
// the agent host still takes mentions.
TEST_F(AgentHostTest, ACrashedProgramEndsItsInvocationNotTheAgentHost) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@crash", "crash");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "killed by SIGSEGV");
  const std::string next = invoke(caller, "@echo still here", "echo");
  ASSERT_TRUE(wait_eof(caller, next));
  EXPECT_EQ(caller.output_of(next), "still here\r\n");
}

TEST_F(AgentHostTest, DenyAndAnonymousConfirmGetANoticeAndRunNothing) {
  // Two callers: each caller gets at most one refusal notice a minute.
  const Account dave = sign_up(server_->port(), "dave@example.test");
  Participant signed_in(server_->port(), ROOM, dave.user_id, dave.session);
  signed_in.send(std::string("@nope hi"));
  ASSERT_TRUE(signed_in.wait_json(notice_with("@nope")));
  Participant caller(server_->port(), ROOM, device());
  caller.send(std::string("@guarded hi"));
  ASSERT_TRUE(caller.wait_json(notice_with("@guarded")))
      << "an anonymous caller cannot sign an approval";
  // A notice alone would not rule out that a request was sent as well, so the frames are searched
  // too.
  for (const auto& f : caller.frames()) EXPECT_EQ(f.find("approval-request"), std::string::npos);
}

// Sends one request a series of wrong answers and then the right one. The request has to survive
// them: the same payload that was refused from others is accepted once the caller signs it with
// her own key.
TEST_F(AgentHostTest, ConfirmEachRunsOnlyAfterTheCallersValidSignature) {
  const Account alice = sign_up(server_->port(), "alice@example.test");
  const Account mallory = sign_up(server_->port(), "mallory@example.test");
  Participant caller(server_->port(), ROOM, alice.user_id, alice.session);
  Participant other(server_->port(), ROOM, mallory.user_id, mallory.session);
  caller.send(std::string("@guarded hi there"));
  auto req = caller.wait_json(
      [](const nlohmann::json& j) { return j.value("kind", "") == "approval-request"; });
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["caller_user_id"], alice.user_id);
  // The request shows the command as a shell would need it, with the text quoted as one argument,
  // so the signer sees exactly how the words are grouped.
  EXPECT_EQ((*req)["prompt"], "echo 'hi there'");
  const std::string id = (*req)["invocation_id"];
  // Separates who sends from who signs, which lets the cases below get one of the two wrong at a
  // time.
  auto respond = [&](Participant& who, const Account& signer, const nlohmann::json& payload) {
    who.send(approval_response(signer, payload));
  };
  nlohmann::json payload = approval_payload(*req, "approve");
  // Another account approving with its own registered key (twice); the caller's account with
  // a key that is not hers; a payload for another prompt.
  respond(other, mallory, payload);
  respond(other, mallory, payload);
  respond(caller, mallory, payload);
  auto forged = caller.wait_json([](const nlohmann::json& j) {
    return j.value("kind", "") == "system" &&
           j.value("text", "").find("签名批准无效") != std::string::npos;
  });
  ASSERT_TRUE(forged);
  // Correctly signed by the right person, but for a different prompt hash. A valid signature alone
  // must not be enough, or an approval could be moved to another command.
  nlohmann::json other_prompt = payload;
  other_prompt["prompt_sha256"] = std::string(64, 'a');
  respond(caller, alice, other_prompt);
  ASSERT_TRUE(caller.wait_json([&](const nlohmann::json& j) {
    return j.value("kind", "") == "system" &&
           j.value("text", "").find("prompt hash") != std::string::npos;
  }));
  EXPECT_EQ(caller.output_of(id), "") << "nothing ran on a forged approval";
  respond(caller, alice, payload);
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_EQ(caller.output_of(id), "hi there\r\n");
  // The same signed answer cannot start anything again.
  respond(caller, alice, payload);
  // Nothing is expected to arrive, so there is no event to wait for. The pause gives a second run
  // time to show itself before the ends are counted.
  std::this_thread::sleep_for(300ms);
  int eofs = 0;
  for (const auto& f : caller.frames()) eofs += f.find("agent-output-eof") != std::string::npos;
  EXPECT_EQ(eofs, 1);
  int not_caller = 0;
  // The rows are filed under the caller whose request it was, with the sender named in the detail.
  // Mallory answered twice but one row is expected, so repeating an answer does not fill the audit
  // log.
  for (const auto& [event, detail] : audit_of(*dir_ / "audit.db", alice.user_id))
    not_caller += event == "approval-rejected" &&
                  detail == "not from the caller (from " + mallory.user_id + ")";
  EXPECT_EQ(not_caller, 1) << "refused before any key lookup, audited once per sender";
}

TEST_F(AgentHostTest, ConfirmOnceAsksEachCallerOnceAndAuditsEveryStep) {
  const Account bob = sign_up(server_->port(), "bob@example.test");
  const Account carol = sign_up(server_->port(), "carol@example.test");
  Participant b(server_->port(), ROOM, bob.user_id, bob.session);
  b.send(std::string("@once first"));
  auto req = wait_request(b);
  ASSERT_TRUE(req);
  const std::string first = (*req)["invocation_id"];
  b.send(approval_response(bob, approval_payload(*req, "approve")));
  ASSERT_TRUE(wait_eof(b, first));
  // The complete trail of an approved run, in order. The comparison is exact, so an additional or
  // missing step fails as well.
  EXPECT_EQ(audit_events(first), (std::vector<std::string>{"invoked", "approval-requested",
                                                           "approved", "started", "ended"}));

  // Uses invoke and not wait_request: the first approval already covers this caller, so output
  // should come without a question.
  const std::string second = invoke(b, "@once second", "once");
  ASSERT_TRUE(wait_eof(b, second));
  EXPECT_EQ(b.output_of(second), "second\r\n") << "no second approval for the same caller";

  Participant c(server_->port(), ROOM, carol.user_id, carol.session);
  c.send(std::string("@once third"));
  req = wait_request(c);
  ASSERT_TRUE(req) << "another caller is asked again";
  c.send(approval_response(carol, approval_payload(*req, "deny")));
  ASSERT_TRUE(c.wait_json([](const nlohmann::json& j) {
    return j.value("kind", "") == "system" &&
           j.value("text", "").find("调用者已拒绝") != std::string::npos;
  }));
  // A denied invocation has neither "started" nor "ended", which shows that no program was
  // launched for it.
  EXPECT_EQ(audit_events((*req)["invocation_id"]),
            (std::vector<std::string>{"invoked", "approval-requested", "denied"}));
}

TEST_F(AgentHostTest, HttpAdapterStreamsTheModelsTokens) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@model say \"hi\"", "model");
  ASSERT_FALSE(id.empty());
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_EQ(caller.output_of(id), "Hello world");
  // Parses what the service received and compares the value, so the quotes in the prompt must have
  // been escaped properly in the body template.
  const auto body = nlohmann::json::parse(model_->last_body());
  EXPECT_EQ(body["messages"][0]["content"], "say \"hi\"");
}

// Two paths without streamed tokens. A complete JSON answer is read through response_path, and an
// error status ends the run with "http 401" while the service's own message becomes the visible
// output.
TEST_F(AgentHostTest, HttpAdapterWholeAnswersAndServiceErrors) {
  Participant caller(server_->port(), ROOM, device());
  const std::string whole = invoke(caller, "@whole hi", "whole");
  auto eof = wait_eof(caller, whole);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_EQ(caller.output_of(whole), "whole answer");
  EXPECT_EQ(nlohmann::json::parse(whole_model_->last_body())["prompt"], "hi");

  const std::string refused = invoke(caller, "@refusing hi", "refusing");
  eof = wait_eof(caller, refused);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "http 401");
  EXPECT_NE(caller.output_of(refused).find("bad key"), std::string::npos);
}

// The agent host is not restarted and still uses the relay_url written at setup, so it has to find
// its way back by itself. The wait covers both the new connection and the new announcement.
TEST_F(AgentHostTest, ReconnectsAndAnnouncesAgainAfterARelayRestart) {
  server_->restart();
  ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"));
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@echo back", "echo");
  ASSERT_TRUE(wait_eof(caller, id));
  EXPECT_EQ(caller.output_of(id), "back\r\n");
}

// The caller stays connected while its agent host goes away in the middle of a run. The run must
// not stay open for the viewers: it gets an end whose reason names the disconnect.
TEST_F(AgentHostTest, InvocationsOfAStoppedAgentHostEndWhenItReturns) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  delete agent_;
  // Starts with the same configuration file, and so the same device id. The shared pointer now
  // holds the new process, which later tests and the teardown use.
  agent_ = new Process(AGENT_HOST_BINARY, {"start", "--config", (*dir_ / "agent.toml").string()},
                       *dir_ / "agent.log");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "agent-disconnect");
  // Leaves the suite as it was found; without this wait the next test could mention an adapter
  // that is not announced yet.
  ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"));
}

// Runs the binary as a user would. A good file gives exit code 0 and a faulty one gives 1.
TEST_F(AgentHostTest, DoctorAndStartJudgeFiles) {
  const std::string bin = AGENT_HOST_BINARY;
  const auto good = run(bin + " doctor --config " + (*dir_ / "agent.toml").string());
  EXPECT_EQ(good.status, 0) << good.out;
  std::ofstream(*dir_ / "bad.toml") << "relay_url = \"http://x\"\n";
  const auto bad = run(bin + " doctor --config " + (*dir_ / "bad.toml").string());
  EXPECT_EQ(bad.status, 1);
  // Both problems must appear in one run, so the check does not stop at the first one it finds.
  EXPECT_NE(bad.out.find("relay_url must start with ws://"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("auth_token is missing"), std::string::npos) << bad.out;
  // The same faulty file must also make "start" give up with a message instead of staying up with
  // a broken configuration; otherwise run would wait here for its end.
  const auto start = run(bin + " start --config " + (*dir_ / "bad.toml").string());
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.out.find("relay_url must start with ws://"), std::string::npos) << start.out;
}

TEST_F(AgentHostTest, ProgramsInheritNoDescriptorOfTheAgentHost) {
  Participant caller(server_->port(), ROOM, device());
  // A second run holds its terminal meanwhile: its descriptors must not leak either.
  const std::string held = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(held.empty());
  // The script lists the descriptors of its own shell through /proc, so anything inherited from
  // the agent host, such as a socket, the database or the other run's terminal, would show up as
  // an extra number.
  const std::string id = invoke(caller, "@fds", "fds");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  std::string listed = caller.output_of(id);
  // Drops the carriage returns the terminal added, so the list can be compared line by line.
  listed.erase(std::remove_if(listed.begin(), listed.end(), [](char c) { return c == '\r'; }),
               listed.end());
  EXPECT_EQ(listed, "0\n1\n2\n") << "only the terminal as standard streams";
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", held}});
  ASSERT_TRUE(wait_eof(caller, held));
}

TEST_F(AgentHostTest, MentionTextIsNeverReadAsAnOption) {
  Participant caller(server_->port(), ROOM, device());
  // The script prints each argument in brackets. The result shows that "--" is put in front and
  // that the whole text, spaces included, is passed as a single argument.
  std::string id = invoke(caller, "@argv --output=/tmp/x hi", "argv");
  ASSERT_TRUE(wait_eof(caller, id));
  EXPECT_EQ(caller.output_of(id), "[--][--output=/tmp/x hi]");
  // A real option parser sees a file name, not its --version option.
  id = invoke(caller, "@ls --version", "ls");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  // After "--", ls looks for a file named "--version", does not find it and exits with 2. The
  // version text would contain "GNU", so its absence confirms the option was not taken.
  EXPECT_EQ((*eof)["reason"], "exit 2") << caller.output_of(id);
  EXPECT_EQ(caller.output_of(id).find("GNU"), std::string::npos) << caller.output_of(id);

  // Where "--" is turned off (echo prints it), text beginning with "-" is refused.
  const Account erin = sign_up(server_->port(), "erin@example.test");
  Participant signed_in(server_->port(), ROOM, erin.user_id, erin.session);
  // With "--" turned off nothing would keep echo from reading -e as an option and expanding the
  // escape. The refusal comes before a run, and the plain text after it shows the adapter itself
  // still works.
  signed_in.send(std::string("@echo -e \\x41 refused-marker"));
  ASSERT_TRUE(signed_in.wait_json(notice_with("不接受以 - 开头")));
  id = invoke(signed_in, "@echo plain text", "echo");
  ASSERT_TRUE(wait_eof(signed_in, id));
  EXPECT_EQ(signed_in.output_of(id), "plain text\r\n");
  const auto rows = audit_of(*dir_ / "audit.db", erin.user_id);
  ASSERT_FALSE(rows.empty());
  // The refused mention was this account's first, so its row is the oldest. The loop checks that
  // the rows never repeat the text that was refused.
  EXPECT_EQ(rows.front().first, "refused");
  for (const auto& [event, detail] : rows)
    EXPECT_EQ(detail.find("refused-marker"), std::string::npos) << event << ": " << detail;

  // A program gets its arguments only up to a NUL byte: such text is refused, not run in part.
  const Account frank = sign_up(server_->port(), "frank@example.test");
  Participant nul_sender(server_->port(), ROOM, frank.user_id, frank.session);
  // The explicit length of 20 is needed: built from the bare literal, the string would end at the
  // NUL after "keep" and the test would send harmless text.
  nul_sender.send(std::string("@argv keep\0 rm -rf /", 20));
  ASSERT_TRUE(nul_sender.wait_json(notice_with("NUL")));
  for (const auto& f : nul_sender.frames()) EXPECT_EQ(f.find("agent-output"), std::string::npos);
}

// Uses an agent host of its own with two runs a minute, since the shared one allows far too many
// for a limit to be reached.
TEST_F(AgentHostTest, AnonymousCallersShareOneBudgetAndRefusalsStayQuiet) {
  auto agent = extra_agent("budget-agent", "rate_per_min = 2\n",
                           "[[adapter]]\nid = \"tick\"\nkind = \"cli\"\ncommand = \"true\"\n"
                           "trust_scope = \"auto\"\n",
                           "tick");
  Participant first(server_->port(), ROOM, device());
  Participant second(server_->port(), ROOM, device());
  Participant third(server_->port(), ROOM, device());
  // Two different devices use one run each, which empties the common budget of 2. That the third
  // device is then refused at its first attempt shows the count is not kept per device.
  ASSERT_TRUE(wait_eof(first, invoke(first, "@tick", "tick")));
  ASSERT_TRUE(wait_eof(second, invoke(second, "@tick", "tick")));
  // A new device id brings no new budget.
  third.send(std::string("@tick secret-marker one"));
  ASSERT_TRUE(third.wait_json(notice_with("未登录的调用者共用每分钟 2 次")));
  third.send(std::string("@tick secret-marker two"));
  first.send(std::string("@tick secret-marker three"));
  // A signed-in caller keeps a budget of its own. Its run also marks the point by which the
  // agent host has handled every mention above.
  const Account fay = sign_up(server_->port(), "fay@example.test");
  Participant signed_in(server_->port(), ROOM, fay.user_id, fay.session);
  const std::string id = invoke(signed_in, "@tick", "tick");
  auto eof = wait_eof(third, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  // The third device was refused twice but told once. The count is final by now because of the
  // later run awaited above.
  EXPECT_EQ(count_notices(third, "@tick"), 1) << "one refusal notice a minute for a caller";

  int refused = 0;
  for (const auto& [event, detail] : audit_of(*dir_ / "budget-agent-audit.db", "anon:*")) {
    EXPECT_EQ(detail.find("secret-marker"), std::string::npos) << event << ": " << detail;
    if (event == "refused") {
      ++refused;
      EXPECT_EQ(detail, "rate limit");
    }
  }
  // Two refusals for the third device and one for the first. Each is audited, although the second
  // one to the same device brought no notice, and the row gives the reason but not the text.
  EXPECT_EQ(refused, 3);
}

// Walks through both caps with total 2 and per caller 1. Run a takes the anonymous share, x takes
// the second place, and y fits only after a has ended. The programs hold their place by waiting in
// cat until they are cancelled.
TEST_F(AgentHostTest, ConcurrentRunsAreCappedInTotalAndPerCaller) {
  auto agent =
      extra_agent("cap-agent", "rate_per_min = 100\nmax_runs = 2\nmax_runs_per_caller = 1\n",
                  "[[adapter]]\nid = \"hold\"\nkind = \"cli\"\ncommand = \"sh\"\n"
                  "args = [\"-c\", \"echo held; exec cat\"]\ntrust_scope = \"auto\"\n",
                  "hold");
  Participant anon_a(server_->port(), ROOM, device());
  Participant anon_b(server_->port(), ROOM, device());
  const Account gus = sign_up(server_->port(), "gus@example.test");
  const Account hal = sign_up(server_->port(), "hal@example.test");
  Participant g(server_->port(), ROOM, gus.user_id, gus.session);
  Participant h(server_->port(), ROOM, hal.user_id, hal.session);

  const std::string a = invoke(anon_a, "@hold", "hold");
  ASSERT_TRUE(wait_output(anon_a, a, "held"));
  // A different device, yet refused while one place is still free, so this is the cap per caller
  // and not the total.
  anon_b.send(std::string("@hold"));
  ASSERT_TRUE(anon_b.wait_json(notice_with("未登录的调用者同时运行的调用已达上限（1 个）")))
      << "anonymous callers share one caller's share";
  const std::string x = invoke(g, "@hold", "hold");
  ASSERT_TRUE(wait_output(g, x, "held"));
  // This account has nothing running, so its own share is untouched and the refusal can come only
  // from the total of 2.
  h.send(std::string("@hold"));
  ASSERT_TRUE(h.wait_json(notice_with("本机同时运行的调用已达上限（2 个）")));

  anon_a.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", a}});
  // The cancel is a request; the place counts as free once the run has ended, so the end has to be
  // seen before trying again.
  ASSERT_TRUE(wait_eof(anon_a, a));
  const std::string y = invoke(h, "@hold", "hold");
  ASSERT_TRUE(wait_output(h, y, "held")) << "a freed place is taken again";
  for (auto [p, id] : {std::pair<Participant*, std::string>{&g, x}, {&h, y}}) {
    p->send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
    ASSERT_TRUE(wait_eof(*p, id));
  }
}

// Both programs would far outlast the limit of one second. "forever" stops on an interrupt and
// "deaf" ignores it, so the second one checks that the limit also gets rid of a program that does
// not cooperate.
TEST_F(AgentHostTest, RunsPastTheirTimeLimitEndLikeACancel) {
  auto agent = extra_agent("limit-agent", "rate_per_min = 100\nmax_run_seconds = 1\n",
                           "[[adapter]]\nid = \"forever\"\nkind = \"cli\"\ncommand = \"sh\"\n"
                           "args = [\"-c\", \"echo held; exec cat\"]\ntrust_scope = \"auto\"\n\n"
                           "[[adapter]]\nid = \"deaf\"\nkind = \"cli\"\ncommand = \"sh\"\n"
                           "args = [\"-c\", \"trap '' INT; echo held; sleep 30\"]\n"
                           "trust_scope = \"auto\"\n",
                           "forever");
  Participant caller(server_->port(), ROOM, device());
  for (const char* adapter : {"forever", "deaf"}) {
    const std::string id = invoke(caller, std::string("@") + adapter, adapter);
    ASSERT_FALSE(id.empty());
    auto eof = wait_eof(caller, id);
    ASSERT_TRUE(eof) << adapter;
    // The reason is "time-limit" for both. It does not turn into "timeout_kill" for the program
    // that ignores interrupts, unlike after a cancel by the caller.
    EXPECT_EQ((*eof)["reason"], "time-limit") << adapter;
    EXPECT_NE(caller.output_of(id).find("已达运行时间上限（1 秒）"), std::string::npos) << adapter;
  }
}

TEST_F(AgentHostTest, AnAnonymousCallersRunsEndWhenItLeaves) {
  // Held by pointer so the test can end this connection halfway through while the viewer stays on
  // to see what happens.
  auto caller = std::make_unique<Participant>(server_->port(), ROOM, device());
  Participant viewer(server_->port(), ROOM, device());
  const std::string id = invoke(*caller, "@cat", "cat");
  // Makes sure the program is running and the viewer is receiving before the caller goes;
  // otherwise the viewer might miss the run.
  ASSERT_TRUE(wait_output(viewer, id, "ready"));
  caller.reset();
  auto eof = wait_eof(viewer, id);
  ASSERT_TRUE(eof) << "nobody could cancel the run any more";
  EXPECT_EQ((*eof)["reason"], "caller-left");
}

// Frames a piece for HTTP chunked transfer: the size in hexadecimal, the bytes, and a line break
// after each. The message_stop event used below has 54 bytes, so its size line reads 36.
std::string chunk(const std::string& bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// Builds a streaming adapter block. The extra lines are placed at the end, where they still belong
// to this block because the next [[adapter]] header has not begun. The timeout of 600 seconds is
// deliberately far longer than a test waits, so an end seen by a test did not come from it.
std::string http_adapter(const std::string& id, int port, const std::string& format,
                         const std::string& path, const std::string& extra = "") {
  return "[[adapter]]\nid = \"" + id +
         "\"\nkind = \"http\"\nurl = \"http://127.0.0.1:" + std::to_string(port) +
         "/v1\"\ntrust_scope = \"auto\"\ntimeout_seconds = 600\n" +
         "stream = true\nstream_format = \"" + format + "\"\nstream_path = \"" + path +
         "\"\nbody_template = '{\"prompt\":{prompt}}'\n" + extra + "\n";
}

TEST_F(AgentHostTest, AnswersEndAtTheirEndMarkerWhileTheServiceKeepsTheConnection) {
  // Each stand-in keeps the connection open after its end marker and sends more behind it;
  // without the marker ending the answer the invocation would wait for the 600 s timeout.
  const std::string anthropic_event =
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":"
      "{\"text\":\"Bonjour\"}}\r\n\r\n";
  FakeModel openai(ModelScript{200,
                               {sse("Hello"), sse(" world"), "data: [DONE]\n\n", sse(" after")},
                               "text/event-stream",
                               "",
                               true});
  // Sends the same event again after the stop marker, so an answer read too far would show
  // "Bonjour" twice. The chunk sizes must be stripped before the events are parsed.
  FakeModel anthropic(
      ModelScript{200,
                  {chunk(anthropic_event),
                   chunk("event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n"),
                   chunk(anthropic_event)},
                  "text/event-stream",
                  "Transfer-Encoding: chunked\r\n",
                  true});
  // "é" is split between two pieces.
  FakeModel ndjson(ModelScript{
      200,
      {"{\"response\":\"caf\xc3", "\xa9\",\"done\":false}\n", "{\"response\":\"\",\"done\":true}\n",
       "{\"response\":\" after\",\"done\":false}\n"},
      "application/x-ndjson",
      "",
      true});
  // Declared after the models, and so destroyed before them: the agent host is gone before the
  // services it calls are.
  auto agent =
      extra_agent("marker-agent", "rate_per_min = 100\n",
                  http_adapter("oa", openai.port(), "openai-sse", "choices.0.delta.content") +
                      http_adapter("an", anthropic.port(), "anthropic-sse", "delta.text") +
                      http_adapter("nd", ndjson.port(), "ndjson", "response"),
                  "oa");
  struct Case {
    const char* adapter;
    FakeModel& model;
    const char* text;
  } cases[] = {{"oa", openai, "Hello world"}, {"an", anthropic, "Bonjour"}, {"nd", ndjson, "café"}};
  Participant caller(server_->port(), ROOM, device());
  for (const Case& c : cases) {
    const std::string id = invoke(caller, std::string("@") + c.adapter + " hi", c.adapter);
    ASSERT_FALSE(id.empty()) << c.adapter;
    auto eof = wait_eof(caller, id);
    ASSERT_TRUE(eof) << c.adapter << ": the answer did not end at its marker";
    EXPECT_EQ((*eof)["reason"], "done") << c.adapter;
    EXPECT_EQ(caller.output_of(id), c.text) << c.adapter;
    // Ending the invocation is not enough. The service would hold the connection open, so the
    // agent host has to close it from its side.
    EXPECT_TRUE(c.model.wait_closed_by_client(1)) << c.adapter << ": the connection stayed open";
  }
}

TEST_F(AgentHostTest, CancelAndTheOutputLimitStopTheTransfer) {
  // Sends "start " once and then keeps repeating the last field, so the transfer has no end of its
  // own and something on the agent host's side has to stop it.
  ModelScript endless{200, {sse("start ")}, "text/event-stream", "", true, sse("more ")};
  FakeModel slow(endless);
  // Much larger repeats, about 4000 characters of text each, pass the limit of 100000 bytes after
  // roughly 25 events.
  endless.repeat = sse(std::string(4000, 'x'));
  FakeModel flood(endless);
  auto agent =
      extra_agent("stop-agent", "rate_per_min = 100\n",
                  http_adapter("slow", slow.port(), "openai-sse", "choices.0.delta.content") +
                      http_adapter("flood", flood.port(), "openai-sse", "choices.0.delta.content",
                                   "max_output_bytes = 100000\n"),
                  "slow");
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@slow hi", "slow");
  // Waits for a repeated piece, so the cancel arrives while data is flowing and not before the
  // answer has begun.
  ASSERT_TRUE(wait_output(caller, id, "more"));
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "cancelled");
  EXPECT_TRUE(slow.wait_closed_by_client(1)) << "cancel closes the connection to the service";

  const std::string big = invoke(caller, "@flood hi", "flood");
  eof = wait_eof(caller, big);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "output-limit");
  const std::string out = caller.output_of(big);
  // The margin of 1000 bytes above the limit leaves room for the notice that is added to the
  // output. The escape sequence in front of that notice switches the terminal to red.
  EXPECT_LE(out.size(), 101000u);
  EXPECT_NE(out.find("\x1b[31mthe answer passed 100000 bytes"), std::string::npos);
  EXPECT_TRUE(flood.wait_closed_by_client(1));
}

// Takes the refusal line through the whole path: status, message from the JSON body and
// Retry-After header arrive together as output, and the reason keeps the bare status.
TEST_F(AgentHostTest, TooManyRequestsShowsTheServicesMessageAndRetryAfter) {
  FakeModel busy(ModelScript{429,
                             {R"({"error":{"message":"Rate limit reached, slow down"}})"},
                             "application/json",
                             "Retry-After: 7\r\n"});
  auto agent = extra_agent(
      "busy-agent", "rate_per_min = 100\n",
      http_adapter("busy", busy.port(), "openai-sse", "choices.0.delta.content"), "busy");
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@busy hi", "busy");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "http 429");
  EXPECT_NE(
      caller.output_of(id).find(
          "\x1b[31mthe service answered 429: Rate limit reached, slow down (retry after 7 s)"),
      std::string::npos)
      << caller.output_of(id);
}

TEST_F(AgentHostTest, ProxyVariablesAreHonoured) {
  // The proxy answers in the service's place, so an answer through it shows that it was used.
  FakeModel proxy(ModelScript{200, {sse("via proxy"), "data: [DONE]\n\n"}, "text/event-stream"});
  // Answers with a different word than the proxy, so the output alone tells which of the two was
  // asked.
  FakeModel direct(ModelScript{200, {sse("direct"), "data: [DONE]\n\n"}, "text/event-stream"});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto agent = extra_agent(
      "proxy-agent", "rate_per_min = 100\n",
      // Reached through the proxy: a name only the proxy would resolve, and a TLS service.
      "[[adapter]]\nid = \"far\"\nkind = \"http\"\nurl = \"http://model.example.invalid/v1\"\n"
      "trust_scope = \"auto\"\nstream = true\nstream_format = \"openai-sse\"\n"
      "stream_path = \"choices.0.delta.content\"\nbody_template = '{\"p\":{prompt}}'\n\n"
      "[[adapter]]\nid = \"far-tls\"\nkind = \"http\"\n"
      "url = \"https://model.example.invalid/v1\"\ntrust_scope = \"auto\"\n"
      "response_path = \"x\"\nbody_template = '{\"p\":{prompt}}'\n\n" +
          http_adapter("near", direct.port(), "openai-sse", "choices.0.delta.content"),
      "far", {"http_proxy=" + proxy_url, "HTTPS_PROXY=" + proxy_url, "NO_PROXY=127.0.0.1"});
  Participant caller(server_->port(), ROOM, device());
  std::string id = invoke(caller, "@far hi", "far");
  ASSERT_TRUE(wait_eof(caller, id));
  EXPECT_EQ(caller.output_of(id), "via proxy");
  // A request to a proxy carries the full address instead of just the path. The .invalid domain is
  // reserved and never resolves, so the call could not have worked directly.
  EXPECT_EQ(proxy.last_request_line(), "POST http://model.example.invalid/v1");

  id = invoke(caller, "@far-tls hi", "far-tls");
  ASSERT_TRUE(wait_eof(caller, id));
  // For TLS the client first asks the proxy for a tunnel to host and port. That request line is
  // all that is checked here; how the run ended is left open.
  EXPECT_EQ(proxy.last_request_line(), "CONNECT model.example.invalid:443")
      << "HTTPS_PROXY tunnels the TLS service";

  id = invoke(caller, "@near hi", "near");
  ASSERT_TRUE(wait_eof(caller, id));
  EXPECT_EQ(caller.output_of(id), "direct") << "NO_PROXY names the service";
  // The two calls to the .invalid host and no third one, which confirms that the exempt service
  // was reached without asking the proxy.
  EXPECT_EQ(proxy.requests(), 2);
}

}  // namespace
}  // namespace agent_host::testing
