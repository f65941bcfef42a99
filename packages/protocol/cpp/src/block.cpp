/*
 * Converts blocks and their typed bodies between JSON and C++ values, and reports broken rules as
 * a list of paths with messages. Parsing runs in two stages: parse_block checks the envelope and
 * keeps the body as raw JSON, then parse_body picks a reader by the block's type. Both stages walk
 * the JSON through ObjectReader, which appends to a shared violation list and returns
 * placeholders, so one pass can gather several violations; finish hands out the value only if that
 * list stayed empty. check_block chains both stages, and the to_json functions go the other way
 * without checking.
 */
#include "tessary/protocol/block.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessary::protocol {
namespace {

using nlohmann::json;

// Pairs the JSON spelling of an enumerator with its value. The same table drives reading, writing
// and the error text, so a new enumerator needs a row in its table to work in all three.
template <class E>
struct EnumValue {
  std::string_view text;
  E value;
};

// The first row of a table has an extra role: required_enum returns it as the placeholder after a
// violation, and text_of falls back to it for a value that has no row.
constexpr EnumValue<SenderKind> kSenderKinds[] = {{"human", SenderKind::human},
                                                  {"agent", SenderKind::agent}};
constexpr EnumValue<TerminalEncoding> kEncodings[] = {{"utf8", TerminalEncoding::utf8},
                                                      {"base64", TerminalEncoding::base64}};
constexpr EnumValue<RiskLevel> kRiskLevels[] = {{"low", RiskLevel::low},
                                                {"medium", RiskLevel::medium},
                                                {"high", RiskLevel::high},
                                                {"critical", RiskLevel::critical}};
constexpr EnumValue<ApprovalStatus> kApprovalStatuses[] = {{"pending", ApprovalStatus::pending},
                                                           {"approved", ApprovalStatus::approved},
                                                           {"rejected", ApprovalStatus::rejected},
                                                           {"expired", ApprovalStatus::expired}};
constexpr EnumValue<TaskStatus> kTaskStatuses[] = {{"todo", TaskStatus::todo},
                                                   {"running", TaskStatus::running},
                                                   {"done", TaskStatus::done},
                                                   {"failed", TaskStatus::failed},
                                                   {"cancelled", TaskStatus::cancelled}};
constexpr EnumValue<TaskStepStatus> kTaskStepStatuses[] = {{"pending", TaskStepStatus::pending},
                                                           {"done", TaskStepStatus::done},
                                                           {"failed", TaskStepStatus::failed}};

// Lists the spellings in table order; for kEncodings the result is "expected one of utf8, base64".
template <class E, std::size_t N>
std::string enum_message(const EnumValue<E> (&values)[N]) {
  std::string message = "expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += values[i].text;
  }
  return message;
}

// Accepts whole numbers however the JSON spelled them: 3 and 3.0 pass, 3.5 and -1 fail.
bool is_whole_at_least_zero(const json& v) {
  if (!v.is_number()) return false;
  // Unsigned values are settled first because is_number_integer is also true for them, and one
  // above the int64 range would come out negative when read as int64.
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
  const double d = v.get<double>();
  // The finite test is needed because trunc leaves infinity unchanged, so it would pass as whole.
  return std::isfinite(d) && std::trunc(d) == d && d >= 0;
}

// Reads the members of one object, recording a violation for every rule a member breaks. When
// the value is not an object, that is the one violation and every getter yields a default.
class ObjectReader {
 public:
  // Keeps a pointer to value and a reference to violations, so both must outlive the reader. The
  // message uses path_, since the path parameter has already been moved from.
  ObjectReader(const json& value, std::string path, std::vector<Violation>& violations)
      : path_(std::move(path)), violations_(violations) {
    if (value.is_object()) {
      object_ = &value;
    } else {
      violations_.push_back({path_, "expected object"});
    }
  }

  // Absent and mistyped members get different messages. The comma operator records the violation
  // and then yields an empty placeholder, which lets the caller go on to the next member.
  std::string required_string(const char* name) {
    const json* m = find(name);
    if (!m) return missing(name), std::string();
    if (!m->is_string()) return wrong(name, "expected string"), std::string();
    return m->get<std::string>();
  }

  // Absence is fine, but a member present as null is not: find returns it, it is no string, and
  // "expected string" is recorded.
  std::optional<std::string> optional_string(const char* name) {
    const json* m = find(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) return wrong(name, "expected string"), std::nullopt;
    return m->get<std::string>();
  }

  bool required_bool(const char* name) {
    const json* m = find(name);
    if (!m) return missing(name), false;
    if (!m->is_boolean()) return wrong(name, "expected boolean"), false;
    return m->get<bool>();
  }

  // Checks in two steps, so "5" in quotes gives "expected number" while 5.5 gives "expected
  // integer >= 0". The result is a double, which holds whole numbers exactly up to 2^53.
  double required_whole(const char* name) {
    const json* m = find(name);
    if (!m) return missing(name), 0.0;
    if (!m->is_number()) return wrong(name, "expected number"), 0.0;
    if (!is_whole_at_least_zero(*m)) return wrong(name, "expected integer >= 0"), 0.0;
    return m->get<double>();
  }

  // read_enum has already recorded the violation when it returns nullopt, so value_or only
  // supplies the placeholder.
  template <class E, std::size_t N>
  E required_enum(const char* name, const EnumValue<E> (&values)[N]) {
    const json* m = find(name);
    if (!m) return missing(name), values[0].value;
    return read_enum(*m, member_path(name), values, violations_).value_or(values[0].value);
  }

  // Copies the member without any check on its type, so the result does not depend on the lifetime
  // of the parsed JSON.
  std::optional<json> any(const char* name) {
    const json* m = find(name);
    if (!m) return std::nullopt;
    return *m;
  }

  // A null result means either no such member or no object at all. Otherwise the pointer reaches
  // into the caller's JSON.
  const json* find(const char* name) const {
    if (!object_) return nullptr;
    const auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }

  // A list member whose absence means an empty list.
  template <class F>
  auto list_or_empty(const char* name, F read_element) {
    // The element type is whatever read_element returns, worked out at compile time without
    // calling it.
    std::vector<decltype(read_element(std::declval<const json&>(), std::string()))> out;
    const json* m = find(name);
    if (!m) return out;
    // Only absence counts as empty; a member present as null is reported here.
    if (!m->is_array()) return wrong(name, "expected list"), out;
    const std::string base = member_path(name);
    for (std::size_t i = 0; i < m->size(); ++i) {
      // Each element gets its own path, such as $.body.steps[2]. read_element returns a value even
      // for a bad element, so the loop goes on and reports violations in later ones too.
      out.push_back(read_element((*m)[i], base + "[" + std::to_string(i) + "]"));
    }
    return out;
  }

  bool is_object() const { return object_ != nullptr; }
  std::string member_path(const char* name) const { return path_ + "." + name; }
  std::vector<Violation>& violations() { return violations_; }

  // Compares exactly, so "Human" does not match "human". A value that is no string and an unknown
  // string end in the same violation, which lists the accepted spellings.
  template <class E, std::size_t N>
  static std::optional<E> read_enum(const json& v, const std::string& path,
                                    const EnumValue<E> (&values)[N],
                                    std::vector<Violation>& violations) {
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      for (const auto& candidate : values) {
        if (candidate.text == text) return candidate.value;
      }
    }
    violations.push_back({path, enum_message(values)});
    return std::nullopt;
  }

 private:
  // Nothing more to report for a value that is not an object at all.
  void missing(const char* name) {
    if (object_) violations_.push_back({member_path(name), "required"});
  }
  // Needs no object_ check: the getters call it only after find returned a member, which implies
  // an object.
  void wrong(const char* name, const char* message) {
    violations_.push_back({member_path(name), message});
  }

  // Stays null when the value is not an object; find, missing and is_object rely on that.
  const json* object_ = nullptr;
  std::string path_;
  std::vector<Violation>& violations_;
};

// Turns a finished pass into a result holding either the value or the violations. Placeholders
// left by the readers are dropped here together with the value, so they do not reach a caller as
// real data.
template <class T>
Checked<T> finish(T value, std::vector<Violation> violations) {
  Checked<T> out;
  if (violations.empty()) {
    out.value = std::move(value);
  } else {
    out.violations = std::move(violations);
  }
  return out;
}

// The caller supplies the path, so a missing id is reported as $.sender.id when parse_block calls
// this.
Sender read_sender(const json& value, const std::string& path, std::vector<Violation>& v) {
  ObjectReader r(value, path, v);
  Sender s;
  s.id = r.required_string("id");
  s.kind = r.required_enum("kind", kSenderKinds);
  s.label = r.optional_string("label");
  return s;
}

TextBody read_text(ObjectReader& r) {
  TextBody b;
  b.content = r.required_string("content");
  auto& violations = r.violations();
  // A bad entry adds a violation under its own path, such as $.body.mentions[1], and contributes
  // an empty string as its placeholder.
  b.mentions = r.list_or_empty("mentions", [&](const json& e, const std::string& path) {
    if (!e.is_string()) {
      violations.push_back({path, "expected string"});
      return std::string();
    }
    return e.get<std::string>();
  });
  return b;
}

TerminalStreamBody read_terminal_stream(ObjectReader& r) {
  TerminalStreamBody b;
  b.session_id = r.required_string("session_id");
  b.chunk_index = r.required_whole("chunk_index");
  b.encoding = r.required_enum("encoding", kEncodings);
  // Kept as the received text. The encoding is stored beside it, and no base64 decoding or
  // checking takes place here.
  b.data = r.required_string("data");
  b.eof = r.required_bool("eof");
  return b;
}

CodeDiffBody read_code_diff(ObjectReader& r) {
  CodeDiffBody b;
  b.file_path = r.required_string("file_path");
  b.lang = r.required_string("lang");
  // old_sha and new_sha are independent: one, both or neither may be present.
  b.old_sha = r.optional_string("old_sha");
  b.new_sha = r.optional_string("new_sha");
  b.unified = r.required_string("unified");
  return b;
}

ApprovalCardBody read_approval_card(ObjectReader& r) {
  ApprovalCardBody b;
  b.request_id = r.required_string("request_id");
  b.agent_id = r.required_string("agent_id");
  b.command = r.required_string("command");
  b.risk_level = r.required_enum("risk_level", kRiskLevels);
  b.context = r.optional_string("context");
  // Not compared with the clock, so reading the same card gives the same result at any time.
  b.expires_at = r.required_whole("expires_at");
  b.status = r.required_enum("status", kApprovalStatuses);
  b.approved_by = r.optional_string("approved_by");
  return b;
}

EmbedHtmlBody read_embed_html(ObjectReader& r) {
  EmbedHtmlBody b;
  b.title = r.required_string("title");
  b.url = r.optional_string("url");
  b.raw_html = r.optional_string("raw_html");
  // Must be stated explicitly: leaving it out is a violation, not a silent false.
  b.sandboxed = r.required_bool("sandboxed");
  return b;
}

TaskCardBody read_task_card(ObjectReader& r) {
  TaskCardBody b;
  b.task_id = r.required_string("task_id");
  b.title = r.required_string("title");
  b.status = r.required_enum("status", kTaskStatuses);
  b.agent_id = r.optional_string("agent_id");
  auto& violations = r.violations();
  b.steps = r.list_or_empty("steps", [&](const json& e, const std::string& path) {
    // A nested reader over the element that appends to the same list. A step that is not an object
    // gives one violation and a placeholder step.
    ObjectReader step(e, path, violations);
    TaskStep s;
    s.label = step.required_string("label");
    s.status = step.required_enum("status", kTaskStepStatuses);
    return s;
  });
  b.result_block_id = r.optional_string("result_block_id");
  return b;
}

FileCardBody read_file_card(ObjectReader& r) {
  FileCardBody b;
  b.file_id = r.required_string("file_id");
  b.name = r.required_string("name");
  b.size = r.required_whole("size");
  b.mime = r.required_string("mime");
  b.sha256 = r.required_string("sha256");
  b.url = r.optional_string("url");
  return b;
}

XCustomBody read_x_custom(ObjectReader& r) {
  XCustomBody b;
  b.schema = r.required_string("schema");
  // Passed through as raw JSON of any type, and valid when absent.
  b.data = r.any("data");
  return b;
}

// The reverse of read_enum. The view points at a string literal from the table, so it stays valid
// for the whole run.
template <class E, std::size_t N>
std::string_view text_of(E value, const EnumValue<E> (&values)[N]) {
  for (const auto& candidate : values) {
    if (candidate.value == value) return candidate.text;
  }
  return values[0].text;
}

// Leaves an empty member out instead of writing null, which would not read back, since
// optional_string rejects null.
template <class T>
void put_optional(json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

// Each to_json_body overload mirrors one of the body readers above and uses the same member names,
// so a new member has to go into both.
json to_json_body(const TextBody& b) { return {{"content", b.content}, {"mentions", b.mentions}}; }

json to_json_body(const TerminalStreamBody& b) {
  return {{"session_id", b.session_id},
          {"chunk_index", b.chunk_index},
          {"encoding", text_of(b.encoding, kEncodings)},
          {"data", b.data},
          {"eof", b.eof}};
}

json to_json_body(const CodeDiffBody& b) {
  json out = {{"file_path", b.file_path}, {"lang", b.lang}, {"unified", b.unified}};
  put_optional(out, "old_sha", b.old_sha);
  put_optional(out, "new_sha", b.new_sha);
  return out;
}

json to_json_body(const ApprovalCardBody& b) {
  json out = {{"request_id", b.request_id}, {"agent_id", b.agent_id},
              {"command", b.command},       {"risk_level", text_of(b.risk_level, kRiskLevels)},
              {"expires_at", b.expires_at}, {"status", text_of(b.status, kApprovalStatuses)}};
  put_optional(out, "context", b.context);
  put_optional(out, "approved_by", b.approved_by);
  return out;
}

json to_json_body(const EmbedHtmlBody& b) {
  json out = {{"title", b.title}, {"sandboxed", b.sandboxed}};
  put_optional(out, "url", b.url);
  put_optional(out, "raw_html", b.raw_html);
  return out;
}

json to_json_body(const TaskCardBody& b) {
  // Starts as an explicit array so that a card without steps writes [] and not null, which
  // list_or_empty would reject.
  json steps = json::array();
  for (const auto& step : b.steps) {
    steps.push_back({{"label", step.label}, {"status", text_of(step.status, kTaskStepStatuses)}});
  }
  json out = {{"task_id", b.task_id},
              {"title", b.title},
              {"status", text_of(b.status, kTaskStatuses)},
              {"steps", std::move(steps)}};
  put_optional(out, "agent_id", b.agent_id);
  put_optional(out, "result_block_id", b.result_block_id);
  return out;
}

json to_json_body(const FileCardBody& b) {
  json out = {{"file_id", b.file_id},
              {"name", b.name},
              {"size", b.size},
              {"mime", b.mime},
              {"sha256", b.sha256}};
  put_optional(out, "url", b.url);
  return out;
}

json to_json_body(const XCustomBody& b) {
  json out = {{"schema", b.schema}};
  put_optional(out, "data", b.data);
  return out;
}

}  // namespace

// Writes the block as it stands. The body and ext members are raw JSON and go out unchanged, so a
// block of an unknown type keeps its body.
json to_json(const Block& block) {
  json sender = {{"id", block.sender.id}, {"kind", text_of(block.sender.kind, kSenderKinds)}};
  put_optional(sender, "label", block.sender.label);
  json out = {{"v", block.v},
              {"id", block.id},
              {"room_id", block.room_id},
              {"sender", std::move(sender)},
              {"ts", block.ts},
              {"type", block.type}};
  put_optional(out, "parent_id", block.parent_id);
  put_optional(out, "body", block.body);
  put_optional(out, "ext", block.ext);
  put_optional(out, "sig", block.sig);
  return out;
}

// std::visit picks the overload by the alternative held, so a new Body alternative without a
// to_json_body overload does not compile.
json to_json(const Body& body) {
  return std::visit([](const auto& b) { return to_json_body(b); }, body);
}

// Gives text such as "$.body.title: required".
std::string to_string(const Violation& violation) {
  return violation.path + ": " + violation.message;
}

bool is_known_block_type(std::string_view type) {
  return std::find(kKnownBlockTypes.begin(), kKnownBlockTypes.end(), type) !=
         kKnownBlockTypes.end();
}

// A value that is not an object gives the single violation "$: expected object", because the
// getters stay silent and the two hand-written checks for absence ask is_object first.
Checked<Block> parse_block(const json& value) {
  std::vector<Violation> v;
  ObjectReader r(value, "$", v);
  Block b;
  if (const json* version = r.find("v"); !version) {
    if (r.is_object()) v.push_back({"$.v", "required"});
  } else if (!version->is_number() || version->get<double>() != kProtocolVersion) {
    v.push_back({"$.v", "expected 1"});
  }
  b.id = r.required_string("id");
  b.room_id = r.required_string("room_id");
  if (const json* sender = r.find("sender"); !sender) {
    if (r.is_object()) v.push_back({"$.sender", "required"});
  } else {
    b.sender = read_sender(*sender, "$.sender", v);
  }
  b.ts = r.required_whole("ts");
  b.parent_id = r.optional_string("parent_id");
  b.type = r.required_string("type");
  b.body = r.any("body");
  b.ext = r.any("ext");
  b.sig = r.optional_string("sig");
  return finish(std::move(b), std::move(v));
}

// Expects a block of a known type. Any other type gives one violation at $.type, and the body is
// not looked at.
Checked<Body> parse_body(const Block& block) {
  std::vector<Violation> v;
  const auto known = std::find(kKnownBlockTypes.begin(), kKnownBlockTypes.end(), block.type);
  if (known == kKnownBlockTypes.end()) {
    v.push_back({"$.type", "expected a known block type"});
    return finish(Body{}, std::move(v));
  }
  // An absent body is checked like null: it is not an object.
  const json body = block.body.value_or(json());
  // The reader keeps a pointer to body, so the JSON has to be a named local that lives until the
  // end and not a temporary.
  ObjectReader r(body, "$.body", v);
  Body out;
  // The case numbers are positions in kKnownBlockTypes, so the two must change together: an entry
  // inserted there shifts the cases after it, and positions past 6 end in default.
  switch (known - kKnownBlockTypes.begin()) {
    case 0:
      out = read_text(r);
      break;
    case 1:
      out = read_terminal_stream(r);
      break;
    case 2:
      out = read_code_diff(r);
      break;
    case 3:
      out = read_approval_card(r);
      break;
    case 4:
      out = read_embed_html(r);
      break;
    case 5:
      out = read_task_card(r);
      break;
    case 6:
      out = read_file_card(r);
      break;
    default:
      out = read_x_custom(r);
      break;
  }
  return finish(std::move(out), std::move(v));
}

// Violations in the envelope end the check early, so those in the body show up only once the
// envelope passes.
std::vector<Violation> check_block(const json& value) {
  auto block = parse_block(value);
  // Moves explicitly, since a member of a local variable is not moved automatically on return.
  if (!block.ok()) return std::move(block.violations);
  // An unknown type is no violation here, unlike in parse_body; only its envelope has been
  // checked.
  if (!is_known_block_type(block.value->type)) return {};
  return parse_body(*block.value).violations;
}

}  // namespace tessary::protocol
