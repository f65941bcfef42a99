/*
 * Builds the relay's JSON wrappers by appending to a single string, without a JSON tree. Numbers
 * and nulls go through append_member, which writes a comma first, so an object has to open with
 * its literal "kind" member. Text goes through append_json_string, which escapes what JSON
 * requires and copies other bytes unchecked, so callers must pass valid UTF-8.
 */
#include "relay/envelope.hpp"

#include <algorithm>
#include <charconv>

namespace tessary::relay {
namespace {

void append_number(std::string& out, std::int64_t value) {
  // The longest std::int64_t, its minimum, takes 20 characters, so to_chars cannot run out of room
  // and ec can go unread.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_member(std::string& out, std::string_view name, std::int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  append_number(out, value);
}

void append_member(std::string& out, std::string_view name, std::optional<std::int64_t> value) {
  if (value) return append_member(out, name, *value);
  out += ",\"";
  out += name;
  out += "\":null";
}

}  // namespace

std::string sender_id(std::string_view device_id, bool agent) {
  if (!agent) return std::string(device_id);
  std::string id(kAgentSenderPrefix);
  id += device_id;
  return id;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up stay in the run, so multi-byte characters are copied whole; as a signed
    // char they would compare below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, plain);
  out += '"';
}

std::string envelope_json(std::int64_t seq, std::int64_t ts, std::optional<std::int64_t> conn_id,
                          std::string_view device_id, std::string_view frame) {
  std::string out;
  // Escaping rarely grows a frame by much; one reserve covers most of them.
  out.reserve(frame.size() + frame.size() / 16 + device_id.size() + 128);
  out += "{\"kind\":\"relay-envelope\"";
  append_member(out, "seq", seq);
  append_member(out, "ts", ts);
  append_member(out, "conn_id", conn_id);
  out += ",\"device_id\":";
  append_json_string(out, device_id);
  out += ",\"frame\":";
  append_json_string(out, frame);
  out += '}';
  return out;
}

std::string hello_json(const Hello& hello) {
  std::string out = "{\"kind\":\"relay-hello\"";
  append_member(out, "conn_id", hello.conn_id);
  out += ",\"device_id\":";
  append_json_string(out, hello.device_id);
  append_member(out, "seq", hello.seq);
  append_member(out, "since", hello.since);
  append_member(out, "first_seq", hello.first_seq);
  out += '}';
  return out;
}

std::int64_t first_retained(std::optional<std::int64_t> oldest, std::int64_t seq) {
  // With seq 10, an oldest of 4 gives 4, while an oldest of 12 or none gives 11.
  return oldest ? std::min(*oldest, seq + 1) : seq + 1;
}

}  // namespace tessary::relay
