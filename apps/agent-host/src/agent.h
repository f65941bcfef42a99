// The agent host at run time: reads room traffic from the relay, gates and approves
// invocations, runs them and reports their output and end into the room.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "approval.h"
#include "audit_log.h"
#include "config.h"
#include "gate.h"
#include "invocation.h"
#include "relay_client.h"

namespace agent_host {

class Agent {
 public:
  // Throws std::runtime_error when the relay URL or the audit database is unusable.
  Agent(boost::asio::io_context& io, boost::asio::ssl::context& tls, Config config);
  void start();

 private:
  struct Request {
    std::string id;
    const Adapter* adapter = nullptr;
    Caller caller;
    CliPlan plan;        // cli adapters
    std::string prompt;  // what the caller approves: the command line, or the model prompt
  };
  struct Waiting {  // a request waiting for its caller's signed approval
    Request request;
    PendingApproval approval;
    std::unique_ptr<boost::asio::steady_timer> expiry;
    std::set<std::string> refused_senders;  // answers from others, audited once each
  };
  struct Refusal {
    std::string audit;   // short: the audit keeps no prompt of a refused mention
    std::string notice;  // what the room reads
  };
  struct KeyQuery {  // a caller's keys asked of the relay for one approval-response
    int64_t expires_ms = 0;
    std::string invocation_id;
    std::function<void(std::vector<KeyRecord>)> done;
  };

  std::vector<std::string> greeting() const;
  void on_relay_text(const std::string& text);
  void on_frame(const Sender& sender, const std::string& text);
  void on_chat(const Sender& sender, const std::string& text);
  void on_presence(const nlohmann::json& msg);
  void on_relay_lost();
  // Ends the runs of anonymous callers whose invoking connection matches.
  void stop_anonymous(const std::function<bool(const Sender&)>& bound_to);
  std::optional<Refusal> admit(const Request& r);
  std::optional<Refusal> run_cap(const Request& r) const;
  void refuse(const Request& r, const Refusal& why);
  void on_steering(const Sender& sender, const std::string& kind, const nlohmann::json& f);
  void on_approval_response(const Sender& sender, const nlohmann::json& f);
  void on_pubkeys(const nlohmann::json& msg);
  void check_approval(const std::string& invocation_id, const Sender& sender,
                      const ApprovalResponse& response, const std::vector<KeyRecord>& keys);
  void ask_approval(Request request);
  void launch(Request request);
  void on_finished(const std::string& id, const std::string& reason);
  void watch_children();

  void send_room(const std::string& room, const nlohmann::json& frame);
  void notice(const std::string& room, const std::string& text);
  void audit(const Request& r, const std::string& event, const std::string& detail);
  Invocation::Host invocation_host();

  boost::asio::io_context& io_;
  Config config_;
  AuditLog audit_;
  RateGate rate_;
  ReplayGuard replay_;
  RelayClient relay_;
  boost::asio::signal_set child_signals_;
  std::map<std::string, std::unique_ptr<Invocation>> running_;
  std::map<std::string, Waiting> waiting_;
  std::set<std::pair<std::string, std::string>> approved_once_;  // (account, adapter)
  std::map<std::string, KeyQuery> key_queries_;
  NoticeThrottle refusal_notices_;
  uint64_t next_query_ = 0;
  std::set<std::string> unknown_kinds_logged_;  // each unknown kind is logged once
};

}  // namespace agent_host
