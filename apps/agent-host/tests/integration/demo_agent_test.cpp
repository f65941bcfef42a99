// The demo agent that `make run` starts, from its own generated configuration and programs,
// against the real relay: each adapter shows the capability it is there for.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "harness.h"

namespace agent_host::testing {
namespace {

namespace fs = std::filesystem;

// Has to be one of the two rooms that SetUpTestSuite waits for, because a mention elsewhere may
// come before the agent offers its adapters there.
const char* ROOM = "ai-pair";

struct RunResult {
  int status;
  std::string out;
};
// The command goes through a shell, so each argument is wrapped in single quotes to keep spaces in
// paths and shell characters literal. Error output is merged into `out`, which lets a failed
// assertion print the program's own message.
RunResult run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  RunResult r{0, ""};
  FILE* p = ::popen((command + "2>&1").c_str(), "r");
  char buf[4096];
  // Reads until end of output before pclose waits for the exit, so a long output cannot block the
  // child on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  // pclose answers a wait status, not the exit code: a child that exits with 1 gives 256, which is
  // stored as 1.
  r.status = WEXITSTATUS(::pclose(p));
  return r;
}

class DemoAgentTest : public ::testing::Test {
 protected:
  // One relay and one agent serve all tests of the suite. The order matters: the relay's URL goes
  // into the generated configuration, and the agent reads that configuration when it starts.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    // The process id keeps simultaneous runs apart; remove_all clears what an earlier process with
    // the same id may have left.
    dir_ = new fs::path(fs::temp_directory_path() / ("demo-agent-it-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    server_ = new Server(*dir_);
    const auto config =
        run({AGENT_HOST_BINARY, "demo-config", "--relay", server_->agent_url(), "--token",
             Server::AGENT_TOKEN, "--data-dir", dir_->string(), "--programs", DEMO_PROGRAMS_DIR});
    ASSERT_EQ(config.status, 0) << config.out;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the agent is started with it.
    std::ofstream(config_path()) << config.out;
    agent_ =
        new Process(AGENT_HOST_BINARY, {"start", "--config", config_path()}, *dir_ / "agent.log");
    // Waits for all eight pairs of room and adapter, so that a test can send its mention at once.
    for (const char* room : {"default", "ai-pair"})
      for (const char* adapter : {"echo", "ask", "deploy", "progress"})
        ASSERT_TRUE(wait_for_adapter(server_->port(), room, adapter))
            << "@" << adapter << " is not offered in " << room << "; see " << (*dir_ / "agent.log");
  }
  // The agent stops before the relay it is connected to, and the directory goes last because both
  // processes keep their logs in it.
  static void TearDownTestSuite() {
    delete agent_;
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string config_path() { return (*dir_ / "demo.toml").string(); }

  // Sends a mention and answers the id of the invocation it started (from its first output).
  static std::string invoke(Participant& p, const std::string& text, const std::string& adapter) {
    p.send(text);
    // The search begins at the participant's first frame, so a second call for the same adapter
    // would find the first invocation again: use one participant per invocation of an adapter.
    // Without output in time the id is empty, which the tests assert against.
    auto out = p.wait_json([&](const nlohmann::json& j) {
      return j.value("kind", "") == "agent-output" && j.value("adapter_id", "") == adapter;
    });
    return out ? out->value("invocation_id", "") : "";
  }

  static std::optional<nlohmann::json> wait_eof(Participant& p, const std::string& id) {
    return p.wait_json(
        [&](const nlohmann::json& j) {
          return j.value("kind", "") == "agent-output-eof" && j.value("invocation_id", "") == id;
        },
        30s);
  }

  // Searches the joined output instead of single frames, since a text may be split between two of
  // them. 1500 tries 20 ms apart give it at least 30 s.
  static bool wait_output(Participant& p, const std::string& id, const std::string& text) {
    for (int i = 0; i < 1500; ++i) {
      if (p.output_of(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline fs::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline Process* agent_ = nullptr;
};

TEST_F(DemoAgentTest, TheGeneratedFileIsGood) {
  const auto r = run({AGENT_HOST_BINARY, "doctor", "--config", config_path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(4 adapters)"), std::string::npos) << r.out;
}

TEST_F(DemoAgentTest, AskReadsTheAnswerTypedIntoItsTerminal) {
  Participant caller(server_->port(), ROOM, "anon-ask");
  const std::string id = invoke(caller, "@ask", "ask");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_output(caller, id, "你叫什么名字？")) << caller.output_of(id);
  // "\r" is what the Enter key sends in a terminal; it ends the typed line.
  caller.send(nlohmann::json{{"kind", "terminal-input"}, {"invocation_id", id}, {"data", "Ada\r"}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  // The colour reset stands between the label and the name, so the expected text has to contain
  // the escape sequence too.
  EXPECT_NE(caller.output_of(id).find("收到：\x1b[0mAda"), std::string::npos)
      << caller.output_of(id);
}

TEST_F(DemoAgentTest, DeployRunsOnlyAfterTheCallersSignedApproval) {
  // Needs a real account, not an anonymous device: the approval is signed with the key that
  // sign_up registers.
  const Account alice = sign_up(server_->port(), "alice@example.test");
  Participant caller(server_->port(), ROOM, alice.user_id, alice.session);
  // The explicit std::string selects the text overload; a bare literal converts equally well to
  // JSON and would be ambiguous.
  caller.send(std::string("@deploy prod"));
  // invoke() does not fit here, as it waits for output and none is expected before the approval.
  // The id comes from the request instead.
  auto req = caller.wait_json(
      [](const nlohmann::json& j) { return j.value("kind", "") == "approval-request"; });
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["adapter_id"], "deploy");
  EXPECT_NE((*req)["prompt"].get<std::string>().find("prod"), std::string::npos) << *req;
  const std::string id = (*req)["invocation_id"];
  EXPECT_EQ(caller.output_of(id), "") << "nothing runs before the approval";
  caller.send(approval_response(alice, approval_payload(*req, "approve")));
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "done");
  EXPECT_NE(caller.output_of(id).find("部署完成"), std::string::npos) << caller.output_of(id);
}

TEST_F(DemoAgentTest, ProgressStreamsColouredOutputUntilCancelled) {
  Participant caller(server_->port(), ROOM, "anon-progress");
  const std::string id = invoke(caller, "@progress 10", "progress");
  ASSERT_FALSE(id.empty());
  // The first step line comes a second or more after the start: output keeps streaming.
  ASSERT_TRUE(wait_output(caller, id, "第 1 步完成")) << caller.output_of(id);
  // Looks without waiting at what has arrived by now, so the bar has to be drawn before the first
  // step's line.
  EXPECT_NE(caller.output_of(id).find("\x1b[32m#"), std::string::npos) << "a green bar";
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "cancelled");
  EXPECT_NE(caller.output_of(id).find("已取消"), std::string::npos) << caller.output_of(id);
  // Checked after the end frame: the missing completion line shows that the run was cut short and
  // did not finish by itself.
  EXPECT_EQ(caller.output_of(id).find("全部完成"), std::string::npos);
}

}  // namespace
}  // namespace agent_host::testing
