/*
 * Splits incoming bytes into lines, gathers SSE data lines into events and takes the text at a
 * configured path out of each JSON object. An NDJSON line goes straight from on_line to on_json,
 * while SSE data waits for the blank line that triggers dispatch_event. The partial line, the CR
 * flag and the event data persist between calls, so a chunk may break anywhere. Call finish after
 * the last feed to flush what is left.
 */
#include "stream_decoder.h"

#include <charconv>

namespace agent_host {
namespace {

// A single line longer than this is no event we can use; it is dropped so a broken service
// cannot make the buffer grow without end.
constexpr size_t MAX_LINE_BYTES = 4 * 1024 * 1024;

}  // namespace

std::optional<std::string> text_at_path(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* cur = &doc;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view seg = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (cur->is_array()) {
      size_t index = 0;
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
      // The whole segment must be a number inside the list: "1x", an empty segment, or index 2 on
      // a list of two gives nullopt.
      if (ec != std::errc{} || p != seg.data() + seg.size() || index >= cur->size())
        return std::nullopt;
      cur = &(*cur)[index];
    } else if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else {
      return std::nullopt;
    }
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->get<std::string>();
}

StreamDecoder::StreamDecoder(StreamFormat format, std::string path)
    : format_(format), path_(std::move(path)) {}

std::vector<std::string> StreamDecoder::feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) {
    if (ended_) break;  // whatever follows the end marker is not part of the answer
    // Lines end with LF, CR or CRLF (SSE allows all three).
    if (c == '\n' && last_was_cr_) {
      // The CR already ended the line, so the LF of a CRLF is skipped, even when it arrives in the
      // next feed. Otherwise it would count as a blank line and dispatch an SSE event after its
      // first data line.
      last_was_cr_ = false;
      continue;
    }
    last_was_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      on_line(line_, out);
      line_.clear();
    } else if (line_.size() < MAX_LINE_BYTES) {
      line_ += c;
    }
  }
  return out;
}

std::vector<std::string> StreamDecoder::finish() {
  std::vector<std::string> out;
  if (ended_) return out;
  if (!line_.empty()) on_line(line_, out);
  line_.clear();
  if (format_ != StreamFormat::ndjson) dispatch_event(out);
  return out;
}

void StreamDecoder::on_line(std::string_view line, std::vector<std::string>& out) {
  if (format_ == StreamFormat::ndjson) {
    if (line.find_first_not_of(" \t") != std::string_view::npos) on_json(line, out);
    return;
  }
  if (line.empty()) {
    dispatch_event(out);
    return;
  }
  if (line.front() == ':') return;  // comment / keep-alive
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Data lines of one event are joined with a line feed: "a" and "b" become "a\nb". The flag,
    // unlike a test for empty text, also counts an empty first line.
    if (has_data_) event_data_ += '\n';
    event_data_ += value;
    has_data_ = true;
  }
}

void StreamDecoder::dispatch_event(std::vector<std::string>& out) {
  if (!has_data_) return;
  // Swapped rather than moved: it leaves event_data_ empty by definition.
  std::string data;
  data.swap(event_data_);
  has_data_ = false;
  // The marker is not JSON, so on_json would drop it and leave ended_ unset.
  if (format_ == StreamFormat::openai_sse && data == "[DONE]") {
    ended_ = true;
    return;
  }
  on_json(data, out);
}

void StreamDecoder::on_json(std::string_view text, std::vector<std::string>& out) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (auto msg = text_at_path(*it, "message"))
      error_ = *msg;
    else
      error_ = it->is_string() ? it->get<std::string>() : it->dump();
    return;
  }
  if (format_ == StreamFormat::anthropic_sse) {
    if (auto type = text_at_path(doc, "type"); type && *type == "message_stop") ended_ = true;
  }
  if (format_ == StreamFormat::ndjson) {
    if (auto it = doc.find("done"); it != doc.end() && it->is_boolean() && it->get<bool>())
      ended_ = true;
  }
  // This comes after the end checks without a return, so a closing object that also carries text
  // still delivers it.
  if (auto piece = text_at_path(doc, path_); piece && !piece->empty())
    out.push_back(std::move(*piece));
}

}  // namespace agent_host
