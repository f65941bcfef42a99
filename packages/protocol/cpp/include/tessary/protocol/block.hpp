#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::protocol {

inline constexpr int kProtocolVersion = 1;

// One failed rule: where (a path like "$.body.steps[0].status") and what was expected.
struct Violation {
  std::string path;
  std::string message;
};

// "path: message", the form the command-line tool prints and the shared test vectors list.
std::string to_string(const Violation& violation);

// A checked value: present exactly when there are no violations.
template <class T>
struct Checked {
  std::optional<T> value;
  std::vector<Violation> violations;
  bool ok() const { return value.has_value(); }
};

enum class SenderKind { human, agent };
enum class TerminalEncoding { utf8, base64 };
enum class RiskLevel { low, medium, high, critical };
enum class ApprovalStatus { pending, approved, rejected, expired };
enum class TaskStatus { todo, running, done, failed, cancelled };
enum class TaskStepStatus { pending, done, failed };

struct Sender {
  std::string id;
  SenderKind kind = SenderKind::human;
  std::optional<std::string> label;
};

// Whole-number members (ts, chunk_index, expires_at, size) are doubles, as every number is on the
// client side; the checks guarantee they hold no fraction and are not negative.
struct Block {
  int v = kProtocolVersion;
  std::string id;
  std::string room_id;
  Sender sender;
  double ts = 0;
  std::optional<std::string> parent_id;
  std::string type;
  std::optional<nlohmann::json> body;  // untyped until parse_body reads it
  std::optional<nlohmann::json> ext;
  std::optional<std::string> sig;
};

struct TextBody {
  std::string content;
  std::vector<std::string> mentions;
};

struct TerminalStreamBody {
  std::string session_id;
  double chunk_index = 0;
  TerminalEncoding encoding = TerminalEncoding::utf8;
  std::string data;
  bool eof = false;
};

struct CodeDiffBody {
  std::string file_path;
  std::string lang;
  std::optional<std::string> old_sha;
  std::optional<std::string> new_sha;
  std::string unified;
};

struct ApprovalCardBody {
  std::string request_id;
  std::string agent_id;
  std::string command;
  RiskLevel risk_level = RiskLevel::low;
  std::optional<std::string> context;
  double expires_at = 0;
  ApprovalStatus status = ApprovalStatus::pending;
  std::optional<std::string> approved_by;
};

struct EmbedHtmlBody {
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> raw_html;
  bool sandboxed = true;
};

struct TaskStep {
  std::string label;
  TaskStepStatus status = TaskStepStatus::pending;
};

struct TaskCardBody {
  std::string task_id;
  std::string title;
  TaskStatus status = TaskStatus::todo;
  std::optional<std::string> agent_id;
  std::vector<TaskStep> steps;
  std::optional<std::string> result_block_id;
};

struct FileCardBody {
  std::string file_id;
  std::string name;
  double size = 0;
  std::string mime;
  std::string sha256;
  std::optional<std::string> url;
};

struct XCustomBody {
  std::string schema;
  std::optional<nlohmann::json> data;
};

using Body = std::variant<TextBody, TerminalStreamBody, CodeDiffBody, ApprovalCardBody,
                          EmbedHtmlBody, TaskCardBody, FileCardBody, XCustomBody>;

// In this order; the index of a type is the index of its alternative in Body.
inline constexpr std::array<std::string_view, 8> kKnownBlockTypes = {
    "text",       "terminal-stream", "code-diff", "approval-card",
    "embed-html", "task-card",       "file-card", "x-custom"};

bool is_known_block_type(std::string_view type);

// Checks the envelope; never looks into the body. A type outside the known list is no violation.
Checked<Block> parse_block(const nlohmann::json& value);

// Checks the block's body against the schema of the block's type, reporting paths under
// "$.body". A block of an unknown type yields a violation at "$.type".
Checked<Body> parse_body(const Block& block);

// The JSON form of a checked block or body: listed members only, absent optional members left out.
nlohmann::json to_json(const Block& block);
nlohmann::json to_json(const Body& body);

// Both steps of reading a block: the envelope, then the body when the type is known.
std::vector<Violation> check_block(const nlohmann::json& value);

}  // namespace tessary::protocol
