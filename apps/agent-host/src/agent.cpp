/*
 * Parses each relay message and dispatches it by type: a room frame carries chat, an approval
 * answer, steering or a list query. Chat that mentions an adapter becomes a Request, which passes
 * the gate and then either launches at once or sits in waiting_ until its caller's signed answer
 * has been checked against keys fetched from the relay. Launched requests live in running_ until
 * their end is reported, audited and sent to the room. Both maps are keyed by invocation id, and
 * callbacks carry that id and look it up again, because the entry may have gone in the meantime.
 */
#include "agent.h"

#include <sodium.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <iostream>

#include "frame_start.h"
#include "signature.h"

namespace agent_host {
namespace {

// One terminal-input frame larger than this is no typing or paste a person does.
constexpr size_t MAX_INPUT_FRAME_BYTES = 64 * 1024;
// Key lookups waiting for the relay: answers come within milliseconds, so a lookup this old
// will not be answered, and this many at once is more than callers approving by hand send.
constexpr int64_t KEY_QUERY_TTL_MS = 30'000;
constexpr size_t MAX_KEY_QUERIES = 64;
// Keeps one waiting request from using up the shared allowance: of the 64 lookups, answers to a
// single invocation can hold 4.
constexpr size_t MAX_KEY_QUERIES_PER_INVOCATION = 4;

// Wall-clock time, used for audit rows, rate decisions and key lookup deadlines. The approval
// timer runs on a steady clock instead, so a clock change does not move it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Eight random bytes become 16 hex digits, so an id is 20 characters with its prefix. The buffer
// has one byte more for the terminating NUL that sodium_bin2hex writes.
std::string new_invocation_id() {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string("inv_") + hex;
}

// Serialises on one line and substitutes U+FFFD for invalid UTF-8. The library's default would
// throw instead, and the text sent here includes input from chat and error messages.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null when the key is absent or its value is not a string, so one check covers both. The pointer
// refers into j and is good only as long as j lives.
const std::string* text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Runs inside the constructor's initialiser list, so a bad address makes construction of the Agent
// throw.
RelayUrl relay_url_of(const Config& c) {
  auto url = parse_relay_url(c.relay_url);
  if (!url) throw std::runtime_error("relay_url is not a ws:// or wss:// address");
  return *url;
}

}  // namespace

// The initialisers read config_, not the moved-from parameter. This depends on config_ being
// declared before audit_, rate_ and relay_ in the class, since members are initialised in
// declaration order.
Agent::Agent(boost::asio::io_context& io, boost::asio::ssl::context& tls, Config config)
    : io_(io),
      config_(std::move(config)),
      audit_(config_.gate.audit_db),
      rate_(config_.gate.rate_per_min),
      relay_(io, tls, relay_url_of(config_), config_.auth_token,
             {[this] { return greeting(); }, [this](const std::string& t) { on_relay_text(t); },
              [this] { on_relay_lost(); }}),
      child_signals_(io, SIGCHLD) {}

// Child watching is armed before the relay starts, so it is in place before the first mention can
// launch a program.
void Agent::start() {
  watch_children();
  // Invocations of a previous run that was killed end now, so viewers stop waiting for them.
  for (AuditEntry e : audit_.unfinished()) {
    send_room(e.room_id, {{"kind", "agent-output-eof"},
                          {"adapter_id", e.adapter_id},
                          {"invocation_id", e.invocation_id},
                          {"reason", "agent-disconnect"}});
    // The entry is a copy of the earlier one: it keeps its id, room, adapter and caller, and only
    // time, event and detail change.
    e.ts_ms = now_ms();
    e.event = "ended";
    e.detail = "agent-disconnect";
    audit_.write(e);
  }
  relay_.start();
}

// Asks every running invocation whether its child has exited, because pending SIGCHLD signals can
// merge and one delivery may stand for several exits. An error, such as cancellation at shutdown,
// ends the watching.
void Agent::watch_children() {
  child_signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Copy the ids first: a finishing invocation removes itself from the map.
    std::vector<std::string> ids;
    for (auto& [id, inv] : running_) ids.push_back(id);
    for (auto& id : ids)
      if (auto it = running_.find(id); it != running_.end()) it->second->child_may_have_exited();
    // async_wait delivers a single signal, so the wait has to be armed again after each one.
    watch_children();
  });
}

// Builds the frames from the configuration alone: first the hello with the rooms to join, then the
// adapters on offer. An adapter's command and fixed arguments are left out of what the room
// learns.
std::vector<std::string> Agent::greeting() const {
  nlohmann::json adapters = nlohmann::json::array();
  for (const Adapter& a : config_.adapters) {
    nlohmann::json usages = nlohmann::json::array();
    for (const Usage& u : a.usages)
      usages.push_back(
          {{"label", u.label}, {"template", u.template_text}, {"description", u.description}});
    adapters.push_back({{"id", a.id},
                        {"description", a.description},
                        {"trust_scope", to_string(a.trust)},
                        {"usages", usages}});
  }
  return {dump({{"type", "hello"},
                {"version", 1},
                {"device_id", config_.device_id},
                {"rooms", config_.join_rooms}}),
          dump({{"type", "adapters"}, {"adapters", adapters}})};
}

void Agent::on_relay_text(const std::string& text) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // ends in the same branch as a message without a type.
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  const std::string* type = msg.is_object() ? text_member(msg, "type") : nullptr;
  if (!type) {
    std::cerr << "agent-host: ignored a relay frame that is not a JSON message\n";
    return;
  }
  if (*type == "frame") {
    const std::string* room = text_member(msg, "room");
    const std::string* device = text_member(msg, "device_id");
    const std::string* body = text_member(msg, "text");
    auto conn = msg.find("conn_id");
    if (!room || !device || !body || conn == msg.end() || !conn->is_number_integer()) {
      std::cerr << "agent-host: ignored a room frame without sender or text\n";
      return;
    }
    // A missing "proven" or "agent" reads as false, so a sender counts as anonymous unless the
    // relay says otherwise.
    Sender s{*room, conn->get<int64_t>(), *device, msg.value("proven", false) == true,
             msg.value("agent", false) == true};
    on_frame(s, *body);
  } else if (*type == "welcome") {
    relay_.mark_healthy();
  } else if (*type == "pubkeys") {
    on_pubkeys(msg);
  } else if (*type == "error") {
    const std::string* e = text_member(msg, "error");
    std::cerr << "agent-host: the relay refused a request: " << (e ? *e : "(no reason)") << "\n";
  } else if (*type == "presence") {
    on_presence(msg);
  } else {
    std::cerr << "agent-host: ignored a relay message of unknown type " << *type << "\n";
  }
}

// Splits control frames from chat. A JSON object with a string "kind" is always consumed here,
// even if the kind is unknown, while other text, including an object without a kind, goes on to
// the mention parser.
void Agent::on_frame(const Sender& sender, const std::string& text) {
  // Other agent hosts' frames are output, never commands: agents do not steer each other.
  if (sender.agent) return;
  if (const auto object = json_object_text(text)) {
    const auto f = nlohmann::json::parse(*object, nullptr, false);
    if (f.is_object()) {
      if (const std::string* kind = text_member(f, "kind")) {
        if (*kind == "approval-response")
          on_approval_response(sender, f);
        else if (*kind == "invocation-list-query") {
          // The answer covers running and waiting invocations alike, but only those that belong to
          // the asking room.
          nlohmann::json active = nlohmann::json::array();
          for (auto& [id, inv] : running_)
            if (inv->caller().origin.room == sender.room) active.push_back(id);
          for (auto& [id, w] : waiting_)
            if (w.request.caller.origin.room == sender.room) active.push_back(id);
          send_room(sender.room, {{"kind", "invocation-list"}, {"active", active}});
        } else if (*kind == "terminal-input" || *kind == "terminal-resize" ||
                   *kind == "cancel-invocation")
          on_steering(sender, *kind, f);
        else if (*kind != "chat-attachment" && unknown_kinds_logged_.insert(*kind).second)
          std::cerr << "agent-host: ignored room frames of unknown kind " << *kind << "\n";
        return;
      }
    }
  }
  on_chat(sender, text);
}

// Turns a mention into a Request and decides whether it runs now or waits. Anything that is not a
// mention is dropped silently, as ordinary conversation.
void Agent::on_chat(const Sender& sender, const std::string& text) {
  auto mention = find_mention(text, config_.adapters);
  if (!mention) return;
  Request r;
  r.id = new_invocation_id();
  // Points into config_.adapters, so that list must not change while requests or invocations
  // exist.
  r.adapter = mention->adapter;
  r.caller = Caller{sender};
  if (r.adapter->kind == AdapterKind::cli) {
    r.plan = plan_cli(*r.adapter, mention->arguments);
    // For a command the prompt is the described plan, so the caller approves the full command line
    // and not just the text typed after the mention.
    r.prompt = describe_plan(r.plan);
  } else {
    r.prompt = mention->arguments;
  }
  // The gate decides first: a refused mention costs one short audit row and at most one
  // notice a minute, whatever its size and however many follow.
  if (auto why = admit(r)) return refuse(r, *why);
  audit(r, "invoked", r.prompt);
  if (r.adapter->trust == TrustScope::auto_run) return launch(std::move(r));
  // The account can be dereferenced because admit has refused callers without one for every scope
  // but auto_run. The remembered approvals are held in memory, so a restart asks again.
  if (r.adapter->trust == TrustScope::confirm_once &&
      approved_once_.count({*r.caller.account(), r.adapter->id})) {
    audit(r, "approved", "confirm-once: approved earlier in this run");
    return launch(std::move(r));
  }
  ask_approval(std::move(r));
}

// Returns the first reason to refuse, or nullopt to go ahead. The rate gate comes last, so
// mentions turned down by an earlier check never reach it.
std::optional<Agent::Refusal> Agent::admit(const Request& r) {
  const std::string at = "@" + r.adapter->id;
  if (r.adapter->trust == TrustScope::deny)
    return Refusal{"trust_scope deny", at + " 已设为拒绝执行（trust_scope = deny），未运行。"};
  if (r.adapter->trust != TrustScope::auto_run && !r.caller.account())
    return Refusal{"approval needs a signed-in caller",
                   at + " 需要调用者签名批准，请登录后再调用。"};
  if (r.adapter->kind == AdapterKind::cli && prompt_reads_as_option(*r.adapter, r.plan))
    return Refusal{"text would be read as an option (end_of_options = false)",
                   at + "：该适配器不接受以 - 开头的内容，未运行。"};
  if (r.adapter->kind == AdapterKind::cli && prompt_cut_at_nul(r.plan))
    return Refusal{"text holds a NUL byte, which a program cannot receive",
                   at + "：内容含有 NUL 字符，程序无法完整收到，未运行。"};
  if (auto cap = run_cap(r)) return cap;
  if (!rate_.admit(r.caller.budget_name(), now_ms())) {
    const std::string per_min = std::to_string(config_.gate.rate_per_min);
    return Refusal{"rate limit",
                   r.caller.account()
                       ? at + "：调用过于频繁，每分钟最多 " + per_min + " 次，请稍后再试。"
                       : at + "：未登录的调用者共用每分钟 " + per_min +
                             " 次的额度，已用完，请稍后再试或登录后调用。"};
  }
  return std::nullopt;
}

// Counts running invocations only, not those waiting for approval, which is why check_approval
// asks again before launching. With max_runs_per_caller at 2 and two runs under the same budget
// name, mine is 2 and the third is refused.
std::optional<Agent::Refusal> Agent::run_cap(const Request& r) const {
  const std::string at = "@" + r.adapter->id;
  const Gate& g = config_.gate;
  if (static_cast<int>(running_.size()) >= g.max_runs)
    return Refusal{"max_runs", at + "：本机同时运行的调用已达上限（" + std::to_string(g.max_runs) +
                                   " 个），请稍后再试。"};
  const std::string budget = r.caller.budget_name();
  int mine = 0;
  for (const auto& [id, inv] : running_) mine += inv->caller().budget_name() == budget;
  if (mine >= g.max_runs_per_caller)
    return Refusal{"max_runs_per_caller", at + (r.caller.account() ? "：你" : "：未登录的调用者") +
                                              "同时运行的调用已达上限（" +
                                              std::to_string(g.max_runs_per_caller) +
                                              " 个），请先结束其中一些。"};
  return std::nullopt;
}

// Each refusal is audited, but the room notice is throttled per room and budget name, so a caller
// silenced in one room can still get a notice in another.
void Agent::refuse(const Request& r, const Refusal& why) {
  audit(r, "refused", why.audit);
  const std::string& room = r.caller.origin.room;
  if (refusal_notices_.allow(room + "\n" + r.caller.budget_name(), now_ms()))
    notice(room, why.notice);
}

void Agent::on_presence(const nlohmann::json& msg) {
  const std::string* event = text_member(msg, "event");
  const std::string* room = text_member(msg, "room");
  auto conn = msg.find("conn_id");
  if (!event || *event != "left" || !room || conn == msg.end() || !conn->is_number_integer())
    return;
  // An anonymous caller steers only from the connection that invoked: once it has gone nobody
  // can cancel its runs any more, so they end with it.
  const int64_t gone = conn->get<int64_t>();
  stop_anonymous([&](const Sender& o) { return o.room == *room && o.conn_id == gone; });
}

void Agent::on_relay_lost() {
  // Drops the lookups but leaves waiting_ alone: those requests can still be answered again until
  // their timers expire.
  key_queries_.clear();
  // The relay forgets every connection when it restarts, and numbers new ones afresh: the
  // connection an anonymous run is bound to cannot be told apart from a stranger's any more.
  stop_anonymous([](const Sender&) { return true; });
}

// Collects the matches before cancelling, since a cancel that finishes at once would erase from
// running_ during the loop. The raw pointers stay valid because on_finished defers destruction to
// a later handler.
void Agent::stop_anonymous(const std::function<bool(const Sender&)>& bound_to) {
  std::vector<Invocation*> gone;
  for (auto& [id, inv] : running_)
    if (!inv->caller().origin.proven && bound_to(inv->caller().origin)) gone.push_back(inv.get());
  for (Invocation* inv : gone) inv->cancel(StopCause::caller_left);
}

// Parks the request under its id with a timer. Erasing the entry, whether by answer, cancellation
// or expiry, also destroys the timer and so cancels its wait.
void Agent::ask_approval(Request r) {
  Waiting w;
  w.approval = make_pending(r.id, *r.caller.account(), r.caller.origin.room, r.adapter->id,
                            r.prompt, now_ms());
  w.expiry = std::make_unique<boost::asio::steady_timer>(io_);
  w.expiry->expires_after(std::chrono::milliseconds(APPROVAL_TTL_MS));
  w.expiry->async_wait([this, id = r.id](const boost::system::error_code& ec) {
    auto it = waiting_.find(id);
    // Both checks are needed: a cancelled wait reports an error, but a handler already queued when
    // the entry was erased arrives without one and finds no entry.
    if (ec || it == waiting_.end()) return;
    const Request& req = it->second.request;
    audit(req, "expired", "no approval in time");
    notice(req.caller.origin.room, "@" + req.adapter->id + "：审批请求已超时，未运行。");
    waiting_.erase(it);
  });
  send_room(r.caller.origin.room, approval_request_frame(w.approval));
  // Records the hash of the prompt put up for approval; the full prompt is already in the
  // "invoked" row.
  audit(r, "approval-requested", w.approval.prompt_sha256);
  w.request = std::move(r);
  // Copied first because the emplace moves w, and the request's own id along with it.
  const std::string id = w.request.id;
  waiting_.emplace(id, std::move(w));
}

// First half of handling an answer: it checks the room and the sender, then asks the relay for the
// caller's keys. The signature is checked in check_approval once on_pubkeys has the reply.
void Agent::on_approval_response(const Sender& sender, const nlohmann::json& f) {
  auto response = parse_approval_response(f);
  if (!response) {
    std::cerr << "agent-host: ignored a malformed approval-response\n";
    return;
  }
  auto it = waiting_.find(response->invocation_id);
  if (it == waiting_.end() || it->second.request.caller.origin.room != sender.room) return;
  Waiting& w = it->second;
  const std::string user = w.approval.caller_user_id;
  // Only the caller's own answer is worth asking the relay for keys; anyone else's is refused
  // here, audited once per sender.
  if (!sender.proven || sender.device_id != user) {
    // The prefix keeps an unproven sender claiming the caller's id apart from a proven one:
    // "anon:u1" and "u1" are separate entries and are audited separately.
    const std::string who = (sender.proven ? "" : "anon:") + sender.device_id;
    if (w.refused_senders.insert(who).second)
      audit(w.request, "approval-rejected", "not from the caller (from " + who + ")");
    return;
  }
  const int64_t now = now_ms();
  size_t for_this = 0;
  // Drops overdue lookups and counts the live ones for this invocation in the same pass, so
  // expired entries do not count towards either limit.
  for (auto q = key_queries_.begin(); q != key_queries_.end();) {
    if (q->second.expires_ms <= now) {
      q = key_queries_.erase(q);
      continue;
    }
    for_this += q->second.invocation_id == response->invocation_id;
    ++q;
  }
  if (key_queries_.size() >= MAX_KEY_QUERIES || for_this >= MAX_KEY_QUERIES_PER_INVOCATION) {
    std::cerr << "agent-host: approval-response for " << response->invocation_id
              << " ignored: too many key lookups are waiting for the relay\n";
    return;
  }
  // The counter starts at "q1" and is not reset when the relay is lost, so a late reply to an old
  // lookup cannot match a new one.
  const std::string query = "q" + std::to_string(++next_query_);
  // Captures copies of the sender and response, which are gone by the time the reply arrives, and
  // the invocation id instead of a reference to the waiting entry.
  key_queries_[query] = {now + KEY_QUERY_TTL_MS, response->invocation_id,
                         [this, id = response->invocation_id, sender, r = *response](
                             std::vector<KeyRecord> keys) { check_approval(id, sender, r, keys); }};
  relay_.send(dump({{"type", "pubkeys"}, {"id", query}, {"user_id", user}}));
}

// Matches a reply to its lookup by id; replies to unknown, expired and erased or already answered
// lookups are ignored.
void Agent::on_pubkeys(const nlohmann::json& msg) {
  const std::string* id = text_member(msg, "id");
  auto it = id ? key_queries_.find(*id) : key_queries_.end();
  if (it == key_queries_.end()) return;
  // Taken out and erased before the call, so each lookup completes at most once and the callback
  // does not run from inside a map entry.
  auto done = std::move(it->second.done);
  key_queries_.erase(it);
  std::vector<KeyRecord> keys;
  // A missing or malformed list leaves keys empty, and the callback still runs, so the answer gets
  // a verdict instead of hanging.
  if (auto list = msg.find("pubkeys"); list != msg.end() && list->is_array()) {
    for (const auto& k : *list) {
      if (!k.is_object()) continue;
      const std::string* b64 = text_member(k, "pubkey_b64");
      auto revoked = k.find("revoked_at");
      // A key counts as revoked when revoked_at is present and not null; even 0 marks it. Revoked
      // keys are passed on with the flag, not dropped.
      if (b64) keys.push_back({*b64, revoked != k.end() && !revoked->is_null()});
    }
  }
  done(std::move(keys));
}

// Second half of handling an answer. A rejected one leaves the request in waiting_, so the caller
// may try again until it expires; an accepted one removes it, whatever the decision.
void Agent::check_approval(const std::string& invocation_id, const Sender& sender,
                           const ApprovalResponse& response, const std::vector<KeyRecord>& keys) {
  auto it = waiting_.find(invocation_id);
  if (it == waiting_.end()) return;  // answered or expired meanwhile
  Waiting& w = it->second;
  const std::optional<std::string> proven =
      sender.proven ? std::optional<std::string>(sender.device_id) : std::nullopt;
  const auto verdict =
      verify_approval(w.approval, response, proven, keys, now_ms(), verify_ed25519, replay_);
  // Copied because w.request is moved from and the entry erased below, while the notices still
  // need both names.
  const std::string adapter = w.request.adapter->id;
  const std::string room = w.request.caller.origin.room;
  if (!verdict.accepted) {
    audit(w.request, "approval-rejected", verdict.reason + " (from " + sender.device_id + ")");
    // Answers from people other than the caller are not worth a notice in the room.
    if (sender.proven && sender.device_id == w.approval.caller_user_id)
      notice(room, "@" + adapter + "：签名批准无效（" + verdict.reason + "），未运行。");
    return;
  }
  Request request = std::move(w.request);
  waiting_.erase(it);
  if (verdict.decision == "deny") {
    audit(request, "denied", "by the caller's signature");
    notice(room, "@" + adapter + "：调用者已拒绝，未运行。");
    return;
  }
  audit(request, "approved", "signed by " + response.pubkey_b64);
  // Remembered before the cap is checked, so a confirm-once approval counts for later mentions
  // even if this run is then refused.
  if (request.adapter->trust == TrustScope::confirm_once)
    approved_once_.insert({*request.caller.account(), adapter});
  // Runs may have started while the request waited.
  if (auto cap = run_cap(request)) return refuse(request, *cap);
  launch(std::move(request));
}

// Applies input, resize or cancel to a running invocation, provided its caller is the sender. A
// waiting request has no terminal yet, so only cancel has an effect on it.
void Agent::on_steering(const Sender& sender, const std::string& kind, const nlohmann::json& f) {
  const std::string* id = text_member(f, "invocation_id");
  if (!id) return;
  auto it = running_.find(*id);
  if (it == running_.end()) {
    // A caller may take back a request that still waits for approval.
    auto w = waiting_.find(*id);
    if (kind == "cancel-invocation" && w != waiting_.end() &&
        w->second.request.caller.steers(sender)) {
      audit(w->second.request, "cancelled", "before approval");
      waiting_.erase(w);
    }
    return;
  }
  Invocation& inv = *it->second;
  if (!inv.caller().steers(sender)) {
    if (inv.first_refusal_of(sender)) {
      std::cerr << "agent-host: " << kind << " for " << *id << " from " << sender.device_id
                << " ignored: only the caller steers an invocation\n";
      // Written directly instead of through audit(), which needs a Request; a running invocation
      // no longer has one here.
      AuditEntry e{now_ms(),
                   *id,
                   sender.room,
                   inv.adapter().id,
                   inv.caller().audit_name(),
                   "steering-ignored",
                   kind + " from " + sender.device_id};
      audit_.write(e);
    }
    return;
  }
  if (kind == "terminal-input") {
    const std::string* data = text_member(f, "data");
    if (!data) return;
    if (data->size() > MAX_INPUT_FRAME_BYTES) {
      std::cerr << "agent-host: ignored terminal-input of " << data->size() << " bytes\n";
      return;
    }
    inv.input(*data);
  } else if (kind == "terminal-resize") {
    auto cols = f.find("cols");
    auto rows = f.find("rows");
    if (cols == f.end() || rows == f.end() || !cols->is_number_integer() ||
        !rows->is_number_integer())
      return;
    // Range-checked as 64-bit values before narrowing to int: 4294967376 columns would otherwise
    // typically come out as 80.
    const int64_t c = cols->get<int64_t>(), r = rows->get<int64_t>();
    if (c < 1 || r < 1 || c > MAX_TERMINAL_COLS || r > MAX_TERMINAL_ROWS) {
      std::cerr << "agent-host: ignored terminal-resize to " << c << "x" << r << "\n";
      return;
    }
    inv.resize(static_cast<int>(c), static_cast<int>(r));
  } else {
    // on_frame passes on just three kinds, so what remains here is cancel-invocation.
    inv.cancel();
  }
}

// Starts the invocation and enters it in running_ only if the start succeeded. On an exception the
// local pointer destroys it, and the room gets a notice instead of an end-of-output frame.
void Agent::launch(Request r) {
  const std::string room = r.caller.origin.room;
  auto inv = std::make_unique<Invocation>(invocation_host(), r.id, *r.adapter, r.caller);
  try {
    if (r.adapter->kind == AdapterKind::cli) {
      std::string error;
      const auto dir = prepare_workdir(config_.gate.allowed_paths, error);
      // An empty path signals failure, with the reason in error; throwing sends it through the
      // same handling as a failed start.
      if (dir.empty()) throw std::runtime_error(error);
      inv->start_cli(r.plan, dir);
    } else {
      inv->start_http(r.prompt);
    }
  } catch (const std::exception& e) {
    audit(r, "failed", e.what());
    notice(room, "@" + r.adapter->id + " 无法启动：" + e.what());
    return;
  }
  audit(r, "started", "");
  // A limit of zero or less means the run has no time limit.
  if (config_.gate.max_run_seconds > 0)
    inv->limit_time(std::chrono::seconds(config_.gate.max_run_seconds));
  running_.emplace(r.id, std::move(inv));
}

// The one place that takes an invocation out of running_. An id no longer there is ignored, so a
// repeated report sends no second end frame or audit row.
void Agent::on_finished(const std::string& id, const std::string& reason) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  const Invocation& inv = *it->second;
  send_room(inv.caller().origin.room, {{"kind", "agent-output-eof"},
                                       {"adapter_id", inv.adapter().id},
                                       {"invocation_id", id},
                                       {"reason", reason}});
  audit_.write({now_ms(), id, inv.caller().origin.room, inv.adapter().id, inv.caller().audit_name(),
                "ended", reason});
  // The invocation is still on the stack of its own callback: destroy it afterwards.
  auto owned = std::make_shared<std::unique_ptr<Invocation>>(std::move(it->second));
  running_.erase(it);
  // The handler is empty on purpose: it only holds the last reference, and the invocation is
  // destroyed when the handler is released after this call stack has unwound.
  boost::asio::post(io_, [owned] {});
}

// The callbacks through which an invocation reaches the room, the relay's flow control and
// on_finished. They capture this, so the Agent must outlive any call made through them.
Invocation::Host Agent::invocation_host() {
  return {
      io_, [this](const std::string& room, const nlohmann::json& f) { send_room(room, f); },
      [this](const std::string& room, const std::string& frame_text) {
        // The frame arrives already serialised and is spliced in without parsing it again, so
        // frame_text must be complete JSON. The room does go through dump, which adds the quotes
        // and escapes: a"b becomes "a\"b".
        relay_.send("{\"type\":\"send\",\"room\":" + dump(room) + ",\"frame\":" + frame_text + "}");
      },
      [this](std::function<void()> ready) { relay_.when_writable(std::move(ready)); },
      [this](const std::string& id, const std::string& reason) { on_finished(id, reason); }};
}

void Agent::send_room(const std::string& room, const nlohmann::json& frame) {
  relay_.send(dump({{"type", "send"}, {"room", room}, {"frame", frame}}));
}

void Agent::notice(const std::string& room, const std::string& text) {
  send_room(room, {{"kind", "system"}, {"text", text}});
}

// Takes the identifying columns from the request, so the rows of one invocation share its id,
// room, adapter and caller.
void Agent::audit(const Request& r, const std::string& event, const std::string& detail) {
  audit_.write(
      {now_ms(), r.id, r.caller.origin.room, r.adapter->id, r.caller.audit_name(), event, detail});
}

}  // namespace agent_host
