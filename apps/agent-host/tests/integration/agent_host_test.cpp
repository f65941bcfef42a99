// The agent host against the real relay server, driven by scripted people in a room.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "harness.h"

namespace agent_host::testing {
namespace {

namespace fs = std::filesystem;

const char* ROOM = "default";

std::string sse(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

struct RunResult {
  int status;
  std::string out;
};
RunResult run(const std::string& command) {
  RunResult r{0, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = WEXITSTATUS(::pclose(p));
  return r;
}

class AgentHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sodium_init();
    dir_ = new fs::path(fs::temp_directory_path() / ("agent-host-it-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    server_ = new Server(*dir_);
    refusing_model_ =
        new FakeModel(401, {R"({"error":{"message":"bad key"}})"}, "application/json");
    whole_model_ = new FakeModel(
        200, {R"({"model":"m","response":"whole ans)", R"(wer","done":true})"}, "application/json");
    model_ =
        new FakeModel(200, {": hi\n\n", sse("Hel"), sse("lo wo"), sse("rld"), "data: [DONE]\n\n"},
                      "text/event-stream");
    std::ofstream(*dir_ / "agent.toml") << config_text();
    agent_ = new Process(AGENT_HOST_BINARY, {"start", "--config", (*dir_ / "agent.toml").string()},
                         *dir_ / "agent.log");
    ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"))
        << "the agent host did not announce its adapters; see " << (*dir_ / "agent.log");
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete model_;
    delete refusing_model_;
    delete whole_model_;
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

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
trust_scope = "confirm-each"

[[adapter]]
id = "once"
kind = "cli"
command = "echo"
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

  static std::string device() {
    static int n = 0;
    return "anon-t" + std::to_string(++n);
  }

  // Sends a mention and answers the id of the invocation it started (from its first output).
  static std::string invoke(Participant& p, const std::string& text, const std::string& adapter) {
    std::set<std::string> earlier;
    for (const auto& f : p.frames()) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object()) earlier.insert(j.value("invocation_id", ""));
    }
    p.send(text);
    auto out = p.wait_json([&](const nlohmann::json& j) {
      if (earlier.count(j.value("invocation_id", ""))) return false;
      return (j.value("kind", "") == "agent-output" || j.value("kind", "") == "agent-output-eof") &&
             j.value("adapter_id", "") == adapter;
    });
    return out ? out->value("invocation_id", "") : "";
  }

  static std::optional<nlohmann::json> wait_eof(Participant& p, const std::string& id) {
    return p.wait_json([&](const nlohmann::json& j) {
      return j.value("kind", "") == "agent-output-eof" && j.value("invocation_id", "") == id;
    });
  }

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

  static inline fs::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline FakeModel* model_ = nullptr;
  static inline FakeModel* refusing_model_ = nullptr;
  static inline FakeModel* whole_model_ = nullptr;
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

TEST_F(AgentHostTest, InputAndResizeRoundTrip) {
  Participant caller(server_->port(), ROOM, device());
  Participant viewer(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@size", "size");
  ASSERT_FALSE(id.empty());
  caller.send(nlohmann::json{
      {"kind", "terminal-resize"}, {"invocation_id", id}, {"cols", 100}, {"rows", 30}});
  auto ack = viewer.wait_json([&](const nlohmann::json& j) {
    return j.value("kind", "") == "terminal-resize-ack" && j.value("invocation_id", "") == id;
  });
  ASSERT_TRUE(ack) << "acknowledgements reach every viewer";
  EXPECT_EQ((*ack)["cols"], 100);
  EXPECT_EQ((*ack)["rows"], 30);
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
  ASSERT_TRUE(wait_output(intruder, id, "ready"));
  intruder.send(nlohmann::json{
      {"kind", "terminal-input"}, {"invocation_id", id}, {"data", "intruder-marker\r"}});
  intruder.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  caller.send(nlohmann::json{
      {"kind", "terminal-input"}, {"invocation_id", id}, {"data", "caller-marker\r"}});
  ASSERT_TRUE(wait_output(caller, id, "caller-marker\r\ncaller-marker"))
      << "the terminal echo and cat's copy of the caller's line";
  EXPECT_EQ(caller.output_of(id).find("intruder-marker"), std::string::npos);
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "cancelled");
  EXPECT_EQ(caller.output_of(id).find("intruder-marker"), std::string::npos);
}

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
    size_t seen = 0;
  } views[] = {{caller, 100, 30}, {viewer, 120, 40}};
  auto report = [&](View& v) {
    ++v.reports;
    v.p.send(nlohmann::json{
        {"kind", "terminal-resize"}, {"invocation_id", id}, {"cols", v.cols}, {"rows", v.rows}});
  };
  for (View& v : views) report(v);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(50ms);
    for (View& v : views) {
      const auto frames = v.p.frames();
      for (; v.seen < frames.size(); ++v.seen) {
        auto j = nlohmann::json::parse(frames[v.seen], nullptr, false);
        if (!j.is_object() || j.value("kind", "") != "terminal-resize-ack") continue;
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
  EXPECT_LE(views[1].reports, 2);
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  ASSERT_TRUE(wait_eof(caller, id));
}

TEST_F(AgentHostTest, InvocationListNamesWhatStillRuns) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  Participant late(server_->port(), ROOM, device());
  late.send(nlohmann::json{{"kind", "invocation-list-query"}});
  auto list = late.wait_json(
      [](const nlohmann::json& j) { return j.value("kind", "") == "invocation-list"; });
  ASSERT_TRUE(list);
  EXPECT_NE(std::find((*list)["active"].begin(), (*list)["active"].end(), id),
            (*list)["active"].end());
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  ASSERT_TRUE(wait_eof(caller, id));
}

TEST_F(AgentHostTest, CancelOfAProgramIgnoringInterruptsEndsWithTimeoutKill) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@stubborn", "stubborn");
  ASSERT_FALSE(id.empty());
  caller.send(nlohmann::json{{"kind", "cancel-invocation"}, {"invocation_id", id}});
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "timeout_kill");
}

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
  Participant caller(server_->port(), ROOM, device());
  caller.send(std::string("@nope hi"));
  auto n =
      caller.wait_json([](const nlohmann::json& j) { return j.value("kind", "") == "system"; });
  ASSERT_TRUE(n);
  EXPECT_NE(n->value("text", "").find("@nope"), std::string::npos);
  caller.send(std::string("@guarded hi"));
  n = caller.wait_json([](const nlohmann::json& j) {
    return j.value("kind", "") == "system" &&
           j.value("text", "").find("@guarded") != std::string::npos;
  });
  ASSERT_TRUE(n) << "an anonymous caller cannot sign an approval";
  for (const auto& f : caller.frames()) EXPECT_EQ(f.find("approval-request"), std::string::npos);
}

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
  EXPECT_EQ((*req)["prompt"], "echo 'hi there'");
  const std::string id = (*req)["invocation_id"];
  auto respond = [&](Participant& who, const Account& signer, const nlohmann::json& payload) {
    who.send(approval_response(signer, payload));
  };
  nlohmann::json payload = approval_payload(*req, "approve");
  // Another account approving with its own registered key; the caller's account with a key
  // that is not hers; a payload for another prompt.
  respond(other, mallory, payload);
  respond(caller, mallory, payload);
  auto forged = caller.wait_json([](const nlohmann::json& j) {
    return j.value("kind", "") == "system" &&
           j.value("text", "").find("签名批准无效") != std::string::npos;
  });
  ASSERT_TRUE(forged);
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
  std::this_thread::sleep_for(300ms);
  int eofs = 0;
  for (const auto& f : caller.frames()) eofs += f.find("agent-output-eof") != std::string::npos;
  EXPECT_EQ(eofs, 1);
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
  EXPECT_EQ(audit_events(first), (std::vector<std::string>{"invoked", "approval-requested",
                                                           "approved", "started", "ended"}));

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
  const auto body = nlohmann::json::parse(model_->last_body());
  EXPECT_EQ(body["messages"][0]["content"], "say \"hi\"");
}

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

TEST_F(AgentHostTest, ReconnectsAndAnnouncesAgainAfterARelayRestart) {
  server_->restart();
  ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"));
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@echo back", "echo");
  ASSERT_TRUE(wait_eof(caller, id));
  EXPECT_EQ(caller.output_of(id), "back\r\n");
}

TEST_F(AgentHostTest, InvocationsOfAStoppedAgentHostEndWhenItReturns) {
  Participant caller(server_->port(), ROOM, device());
  const std::string id = invoke(caller, "@cat", "cat");
  ASSERT_FALSE(id.empty());
  delete agent_;
  agent_ = new Process(AGENT_HOST_BINARY, {"start", "--config", (*dir_ / "agent.toml").string()},
                       *dir_ / "agent.log");
  auto eof = wait_eof(caller, id);
  ASSERT_TRUE(eof);
  EXPECT_EQ((*eof)["reason"], "agent-disconnect");
  ASSERT_TRUE(wait_for_adapter(server_->port(), ROOM, "echo"));
}

TEST_F(AgentHostTest, DoctorAndStartJudgeFiles) {
  const std::string bin = AGENT_HOST_BINARY;
  const auto good = run(bin + " doctor --config " + (*dir_ / "agent.toml").string());
  EXPECT_EQ(good.status, 0) << good.out;
  std::ofstream(*dir_ / "bad.toml") << "relay_url = \"http://x\"\n";
  const auto bad = run(bin + " doctor --config " + (*dir_ / "bad.toml").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("relay_url must start with ws://"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("auth_token is missing"), std::string::npos) << bad.out;
  const auto start = run(bin + " start --config " + (*dir_ / "bad.toml").string());
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.out.find("relay_url must start with ws://"), std::string::npos) << start.out;
}

}  // namespace
}  // namespace agent_host::testing
