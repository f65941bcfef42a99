/*
 * Turns TOML text into a Config plus a list of findings meant for the person who wrote the file.
 * load_config_file reads the text and hands it to load_config_text, which parses it and runs
 * check_top, check_gate and check_adapters over the same Config and findings list. The checks
 * carry on after a problem, so one run can report many mistakes, and they may leave half-filled
 * values in the Config. That is harmless because a single error withholds the whole Config, while
 * warnings travel along with it. Checker does the typed lookups and puts the place in front of
 * each message.
 */
#include "config.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace agent_host {
namespace {

// Upper bound of one HTTP call; a day is far beyond any model answer and keeps typos like
// 1e9 from meaning "never".
constexpr int64_t MAX_TIMEOUT_SECONDS = 24 * 60 * 60;
// A model answer beyond this is no text for a person to read in a terminal.
constexpr int64_t MAX_OUTPUT_BYTES = 1024 * 1024 * 1024;
// The relay's limits on what an agent host announces and joins.
constexpr size_t MAX_ADAPTER_ID_CHARS = 64;
constexpr size_t MAX_ADAPTERS = 64;
constexpr size_t MAX_USAGES = 32;
constexpr size_t MAX_ROOMS = 64;
constexpr size_t MAX_ROOM_ID_CHARS = 128;
constexpr size_t MAX_DEVICE_ID_CHARS = 128;
// Beyond this many invocations per minute the gate no longer protects anything.
constexpr int64_t MAX_RATE_PER_MIN = 10000;
// Beyond this many programs at once the machine, not the gate, sets the limit.
constexpr int64_t MAX_CONCURRENT_RUNS = 1000;
// A week: longer is no limit at all.
constexpr int64_t MAX_RUN_SECONDS = 7 * 24 * 60 * 60;

// Gives the wording for "must be ..., found ..." messages. TOML's separate date, time and
// date-time types share the default branch.
const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// Collects findings while walking one table; every message names where it was found.
class Checker {
 public:
  // Holds a reference to the findings list, so the list must outlive the Checker. The prefix
  // brings its own separator: "[gate] " gives "[gate] rate_per_min is missing".
  Checker(std::vector<Finding>& out, std::string where) : out_(out), where_(std::move(where)) {}

  void error(const std::string& text) { out_.push_back({Finding::Level::error, where_ + text}); }
  void warning(const std::string& text) {
    out_.push_back({Finding::Level::warning, where_ + text});
  }

  // A text value; missing is reported when required.
  std::optional<std::string> text(const toml::table& t, std::string_view key, bool required) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(std::string(key) + " is missing");
      return std::nullopt;
    }
    // A value of the wrong type is an error even for an optional key; required matters only when
    // the key is absent.
    if (auto s = n->as_string()) return s->get();
    error(std::string(key) + " must be a text, found " + type_name(*n));
    return std::nullopt;
  }

  // No conversion takes place: 60.0 is a floating-point node and is reported, not rounded. Ranges
  // are left to the caller.
  std::optional<int64_t> integer(const toml::table& t, std::string_view key, bool required) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(std::string(key) + " is missing");
      return std::nullopt;
    }
    if (auto i = n->as_integer()) return i->get();
    error(std::string(key) + " must be an integer, found " + type_name(*n));
    return std::nullopt;
  }

  // Absence is silent, so the caller's default stands. There is no required flag because no
  // boolean key is mandatory.
  std::optional<bool> boolean(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (auto b = n->as_boolean()) return b->get();
    error(std::string(key) + " must be true or false, found " + type_name(*n));
    return std::nullopt;
  }

  // An empty list comes back as an empty vector, distinct from nullopt, so the caller decides
  // whether empty is allowed.
  std::optional<std::vector<std::string>> texts(const toml::table& t, std::string_view key,
                                                bool required) {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) error(std::string(key) + " is missing");
      return std::nullopt;
    }
    const toml::array* a = n->as_array();
    if (!a) {
      error(std::string(key) + " must be a list of texts, found " + type_name(*n));
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const toml::node& e : *a) {
      auto s = e.as_string();
      if (!s) {
        // One wrong element discards the whole list, so a caller does not go on with a shortened
        // one.
        error(std::string(key) + " must hold only texts, found " + type_name(e));
        return std::nullopt;
      }
      out.push_back(s->get());
    }
    return out;
  }

  // Looks at one table level only; nested tables need their own call. A misspelt optional key
  // shows up here as a warning and does not block loading.
  void unknown_keys(const toml::table& t, const std::set<std::string_view>& known) {
    for (const auto& [k, v] : t) {
      if (!known.count(k.str())) warning("unknown key " + std::string(k.str()) + " is ignored");
    }
  }

 private:
  std::vector<Finding>& out_;
  std::string where_;
};

// The cast to unsigned char matters: isalnum has undefined behaviour for negative values, which
// bytes above 127 become where char is signed.
bool valid_adapter_id(std::string_view s) {
  if (s.empty() || s.size() > MAX_ADAPTER_ID_CHARS) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

// The host of a ws:// or wss:// address, without brackets or port.
std::string_view url_host(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return url.substr(1, url.find(']') - 1);
  // Without a port rfind gives npos, and substr then keeps the whole host.
  return url.substr(0, url.rfind(':'));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

bool has_whitespace(std::string_view s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return false;
}

// Matching is exact and case-sensitive; nullopt lets the caller report the text it found.
// to_string(TrustScope) writes the same four words and must change together with this list.
std::optional<TrustScope> parse_trust(std::string_view s) {
  if (s == "auto") return TrustScope::auto_run;
  if (s == "confirm-each") return TrustScope::confirm_each;
  if (s == "confirm-once") return TrustScope::confirm_once;
  if (s == "deny") return TrustScope::deny;
  return std::nullopt;
}

std::optional<StreamFormat> parse_format(std::string_view s) {
  if (s == "openai-sse") return StreamFormat::openai_sse;
  if (s == "anthropic-sse") return StreamFormat::anthropic_sse;
  if (s == "ndjson") return StreamFormat::ndjson;
  return std::nullopt;
}

void check_top(const toml::table& root, Config& cfg, std::vector<Finding>& findings) {
  Checker c(findings, "");
  c.unknown_keys(root, {"relay_url", "auth_token", "device_id", "join_rooms", "gate", "adapter"});
  if (auto v = c.text(root, "relay_url", true)) {
    cfg.relay_url = *v;
    const bool ws = v->rfind("ws://", 0) == 0 || v->rfind("wss://", 0) == 0;
    const size_t host_at = v->find("://") + 3;
    if (!ws)
      c.error("relay_url must start with ws:// or wss://, found \"" + *v + "\"");
    else if (host_at >= v->size() || (*v)[host_at] == '/')
      c.error("relay_url has no host: \"" + *v + "\"");
    else if (v->rfind("ws://", 0) == 0 && !is_loopback_host(url_host(*v)))
      c.warning(
          "relay_url uses ws:// to another machine: auth_token and the rooms' traffic "
          "travel in clear text; use wss://");
  }
  if (auto v = c.text(root, "auth_token", true)) {
    // Stored before it is judged, here and for the other keys; an error keeps the Config from
    // being returned anyway.
    cfg.auth_token = *v;
    if (v->empty()) c.error("auth_token is empty");
  }
  if (auto v = c.text(root, "device_id", true)) {
    cfg.device_id = *v;
    if (v->empty())
      c.error("device_id is empty; give this machine a name");
    else if (has_whitespace(*v))
      c.error("device_id must not contain spaces");
    else if (v->size() > MAX_DEVICE_ID_CHARS)
      c.error("device_id is longer than " + std::to_string(MAX_DEVICE_ID_CHARS) + " characters");
    else if (v->rfind("usr_", 0) == 0)
      c.error("device_id must not begin with usr_ (that prefix is for people's accounts)");
  }
  if (auto v = c.texts(root, "join_rooms", true)) {
    cfg.join_rooms = *v;
    if (v->empty()) c.error("join_rooms is empty; name at least one room");
    if (v->size() > MAX_ROOMS)
      c.error("join_rooms names more than " + std::to_string(MAX_ROOMS) + " rooms");
    // A repeated room is only a warning, and both copies stay in cfg.join_rooms.
    std::set<std::string> seen;
    for (const auto& r : *v) {
      if (r.empty() || r.size() > MAX_ROOM_ID_CHARS)
        c.error("join_rooms holds a room id that is empty or longer than " +
                std::to_string(MAX_ROOM_ID_CHARS) + " characters");
      if (!seen.insert(r).second) c.warning("join_rooms names room " + r + " twice");
    }
  }
}

void check_gate(const toml::table& root, Config& cfg, const Environment& env,
                std::vector<Finding>& findings) {
  Checker c(findings, "[gate] ");
  const toml::node* node = root.get("gate");
  if (!node) {
    // A separate Checker with an empty prefix, because "[gate] the [gate] table" would read oddly.
    Checker(findings, "").error("the [gate] table is missing");
    return;
  }
  const toml::table* gate = node->as_table();
  if (!gate) {
    Checker(findings, "").error("gate must be a table");
    return;
  }
  c.unknown_keys(*gate, {"rate_per_min", "allowed_paths", "audit_db", "max_runs",
                         "max_runs_per_caller", "max_run_seconds"});
  // Leaves out untouched when the key is absent or out of range, so the default in Config
  // survives. The cast to int cannot overflow: the largest limit passed in is MAX_RUN_SECONDS,
  // 604,800.
  auto bounded = [&](std::string_view key, bool required, int64_t most, int& out) {
    auto v = c.integer(*gate, key, required);
    if (!v) return;
    if (*v < 1 || *v > most)
      c.error(std::string(key) + " must be between 1 and " + std::to_string(most) + ", found " +
              std::to_string(*v));
    else
      out = static_cast<int>(*v);
  };
  bounded("rate_per_min", true, MAX_RATE_PER_MIN, cfg.gate.rate_per_min);
  bounded("max_runs", false, MAX_CONCURRENT_RUNS, cfg.gate.max_runs);
  bounded("max_runs_per_caller", false, MAX_CONCURRENT_RUNS, cfg.gate.max_runs_per_caller);
  bounded("max_run_seconds", false, MAX_RUN_SECONDS, cfg.gate.max_run_seconds);
  // Asks whether the key was written, so that lowering max_runs below the default for one caller
  // does not warn about a value the user did not set.
  if (gate->contains("max_runs_per_caller") && cfg.gate.max_runs_per_caller > cfg.gate.max_runs)
    c.warning("max_runs_per_caller is above max_runs; max_runs limits every caller first");
  if (auto v = c.texts(*gate, "allowed_paths", true)) {
    if (v->empty()) c.error("allowed_paths is empty; adapters need a directory to work in");
    for (const auto& p : *v) {
      std::filesystem::path full = expand_home(p, env.home);
      // An empty entry needs its own test only for clarity of intent: it expands to an empty path,
      // which is not absolute either. A path like "~name/x" is not expanded and is refused here as
      // relative.
      if (p.empty() || !full.is_absolute()) {
        c.error("allowed path \"" + p + "\" must be absolute or start with ~/");
        continue;
      }
      std::error_code ec;
      // Goes by the paths taken so far, so if the first entry was refused, the next one counts as
      // first and gets the message about being created.
      const bool is_first = cfg.gate.allowed_paths.empty();
      // The error_code overloads do not throw; a path that cannot be examined is reported as not
      // existing.
      if (!std::filesystem::exists(full, ec)) {
        c.warning("allowed path " + p +
                  (is_first ? " does not exist yet; it is created on the first invocation"
                            : " does not exist"));
      } else if (!std::filesystem::is_directory(full, ec)) {
        c.error("allowed path " + p + " is not a directory");
      }
      // Normalised as text, without touching the disk: "/srv/a/../b" becomes "/srv/b", and
      // symbolic links stay unresolved.
      cfg.gate.allowed_paths.push_back(full.lexically_normal());
    }
  }
  if (auto v = c.text(*gate, "audit_db", true)) {
    std::filesystem::path full = expand_home(*v, env.home);
    // Only the form of the path is checked; whether the database can be opened does not show here.
    if (v->empty() || !full.is_absolute())
      c.error("audit_db \"" + *v + "\" must be absolute or start with ~/");
    else
      cfg.gate.audit_db = full;
  }
}

void check_usages(const toml::table& t, Adapter& a, Checker& c) {
  const toml::node* n = t.get("usages");
  if (!n) return;
  const toml::array* arr = n->as_array();
  if (!arr) {
    c.error("usages must be [[adapter.usages]] entries");
    return;
  }
  for (const toml::node& e : *arr) {
    const toml::table* u = e.as_table();
    if (!u) {
      c.error("usages must be [[adapter.usages]] entries");
      // Goes on with the next entry, so several bad usages are reported in one run.
      continue;
    }
    Usage usage;
    c.unknown_keys(*u, {"label", "template", "description"});
    if (auto v = c.text(*u, "label", true)) usage.label = *v;
    if (auto v = c.text(*u, "template", true)) usage.template_text = *v;
    if (auto v = c.text(*u, "description", false)) usage.description = *v;
    // Added even when label or template is missing; the error already recorded keeps the Config
    // from being returned.
    a.usages.push_back(std::move(usage));
  }
  if (a.usages.size() > MAX_USAGES)
    c.error("has more than " + std::to_string(MAX_USAGES) + " usages");
}

void check_cli(const toml::table& t, Adapter& a, const Environment& env, Checker& c) {
  if (auto v = c.text(t, "command", true)) {
    a.command = *v;
    if (v->empty())
      c.error("command is empty");
    else if (!find_on_path(*v, env.path))
      c.error("command \"" + *v + "\" was not found on PATH or is not executable");
  }
  if (auto v = c.texts(t, "args", false)) a.args = *v;
  if (auto v = c.boolean(t, "end_of_options")) a.end_of_options = *v;
  check_usages(t, a, c);
  // These keys are known to check_adapters, which accepts the keys of both kinds, so a misplaced
  // one has to be caught here. check_http does the reverse for cli keys.
  for (const char* key : {"url", "body_template", "stream", "stream_format", "stream_path",
                          "response_path", "timeout_seconds", "headers", "max_output_bytes"}) {
    if (t.contains(key)) c.warning(std::string(key) + " applies only to http adapters; ignored");
  }
}

void check_http(const toml::table& t, Adapter& a, Checker& c) {
  if (auto v = c.text(t, "url", true)) {
    a.url = *v;
    if (v->rfind("http://", 0) != 0 && v->rfind("https://", 0) != 0)
      c.error("url must start with http:// or https://, found \"" + *v + "\"");
  }
  if (auto v = c.integer(t, "timeout_seconds", false)) {
    if (*v < 1 || *v > MAX_TIMEOUT_SECONDS)
      c.error("timeout_seconds must be between 1 and " + std::to_string(MAX_TIMEOUT_SECONDS));
    else
      a.timeout_seconds = static_cast<int>(*v);
  }
  if (auto v = c.integer(t, "max_output_bytes", false)) {
    if (*v < 1 || *v > MAX_OUTPUT_BYTES)
      c.error("max_output_bytes must be between 1 and " + std::to_string(MAX_OUTPUT_BYTES));
    else
      a.max_output_bytes = static_cast<size_t>(*v);
  }
  // Must be read before the next keys, because it decides which are required: with stream = true
  // they are stream_format and stream_path, otherwise response_path. An absent or mistyped value
  // counts as false.
  a.stream = c.boolean(t, "stream").value_or(false);
  // A format given without streaming is still checked, so a wrong word is an error either way.
  if (auto v = c.text(t, "stream_format", a.stream)) {
    if (auto f = parse_format(*v))
      a.stream_format = *f;
    else
      c.error("stream_format must be openai-sse, anthropic-sse or ndjson, found \"" + *v + "\"");
  }
  if (auto v = c.text(t, "stream_path", a.stream)) a.stream_path = *v;
  if (auto v = c.text(t, "response_path", !a.stream)) a.response_path = *v;
  if (auto v = c.text(t, "body_template", true)) {
    a.body_template = *v;
    const auto at = v->find("{prompt}");
    if (at == std::string::npos) {
      c.error("body_template must contain {prompt} where the prompt goes");
    } else {
      // The template must become valid JSON once a prompt string stands in for {prompt}.
      std::string probe = *v;
      // The 8 is the length of "{prompt}" and the 2 that of the empty JSON string put in its
      // place, so the search resumes behind the replacement.
      for (size_t p = probe.find("{prompt}"); p != std::string::npos;
           p = probe.find("{prompt}", p + 2))
        probe.replace(p, 8, "\"\"");
      // {"p":{prompt}} becomes {"p":""} and passes. A template with its own quotes,
      // {"p":"{prompt}"}, becomes {"p":""""} and fails, so the placeholder must stand bare where a
      // JSON string can go.
      if (!nlohmann::json::accept(probe))
        c.error("body_template is not valid JSON with a string in place of {prompt}");
    }
  }
  if (const toml::node* h = t.get("headers")) {
    const toml::table* ht = h->as_table();
    if (!ht) {
      c.error("headers must be a table of header names to texts");
    } else {
      for (const auto& [k, v] : *ht) {
        auto s = v.as_string();
        const std::string name(k.str());
        if (!s) {
          c.error("header " + name + " must be a text, found " + type_name(v));
          continue;
        }
        // A line break would end the header early and turn the rest into another one; a colon or
        // space would cut the name short. Spaces and colons in the value are fine.
        if (name.empty() || name.find_first_of(": \r\n") != std::string::npos ||
            s->get().find_first_of("\r\n") != std::string::npos) {
          c.error("header " + name + " has a name or value that cannot be sent");
          continue;
        }
        a.headers.emplace_back(name, s->get());
      }
    }
  }
  if (t.contains("command") || t.contains("args") || t.contains("usages") ||
      t.contains("end_of_options"))
    c.warning("command, args, end_of_options and usages apply only to cli adapters; ignored");
}

void check_adapters(const toml::table& root, Config& cfg, const Environment& env,
                    std::vector<Finding>& findings) {
  const toml::node* n = root.get("adapter");
  if (!n) {
    Checker(findings, "").warning("no [[adapter]] entries: nothing can be invoked");
    return;
  }
  const toml::array* arr = n->as_array();
  if (!arr) {
    Checker(findings, "").error("adapter must be written as [[adapter]] entries");
    return;
  }
  // Holds the valid ids seen so far, so the later of two equal ids gets the error.
  std::set<std::string> ids;
  int index = 0;
  for (const toml::node& e : *arr) {
    // Counted from 1 and before the table test, so the number in a message matches the entry's
    // place in the file.
    ++index;
    const toml::table* t = e.as_table();
    std::string where = "adapter #" + std::to_string(index);
    if (!t) {
      Checker(findings, where + ": ").error("must be a table");
      continue;
    }
    // Reads the id ahead of its check, so that messages can say "adapter #2 (name): ..." even if
    // the id turns out to be invalid.
    if (auto id = t->get("id"); id && id->is_string()) where += " (" + id->as_string()->get() + ")";
    Checker c(findings, where + ": ");
    Adapter a;
    // Lists the keys of both kinds, as kind is not known yet. A new adapter key has to be added
    // here as well as in the check that reads it.
    c.unknown_keys(*t,
                   {"id", "kind", "command", "args", "url", "trust_scope", "description",
                    "timeout_seconds", "stream", "stream_format", "stream_path", "body_template",
                    "response_path", "headers", "usages", "end_of_options", "max_output_bytes"});
    if (auto v = c.text(*t, "id", true)) {
      a.id = *v;
      if (!valid_adapter_id(*v))
        c.error("id must be 1 to " + std::to_string(MAX_ADAPTER_ID_CHARS) +
                " letters, digits, _, - or ., found \"" + *v + "\"");
      else if (!ids.insert(*v).second)
        c.error("id " + *v + " is used by an earlier adapter; ids must be unique");
    }
    if (auto v = c.text(*t, "trust_scope", true)) {
      if (auto s = parse_trust(*v))
        a.trust = *s;
      else
        c.error("trust_scope must be auto, confirm-each, confirm-once or deny, found \"" + *v +
                "\"");
    }
    if (auto v = c.text(*t, "description", false)) a.description = *v;
    if (auto v = c.text(*t, "kind", true)) {
      // Only the branch of the chosen kind runs, so an adapter with an unknown kind gets no
      // findings about command or url until the kind is corrected.
      if (*v == "cli") {
        a.kind = AdapterKind::cli;
        check_cli(*t, a, env, c);
      } else if (*v == "http") {
        a.kind = AdapterKind::http;
        check_http(*t, a, c);
      } else {
        c.error("kind must be cli or http, found \"" + *v + "\"");
      }
    }
    // Faulty adapters are added too, which lets the MAX_ADAPTERS test below count them; entries
    // that are not tables are left out.
    cfg.adapters.push_back(std::move(a));
  }
  if (cfg.adapters.size() > MAX_ADAPTERS)
    Checker(findings, "").error("more than " + std::to_string(MAX_ADAPTERS) + " adapters");
}

}  // namespace

Environment Environment::current() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  const char* path = std::getenv("PATH");
  // If neither home variable is set, "." makes "~/x" expand to the relative "./x", which
  // check_gate refuses as an allowed path or audit_db.
  return {home ? home : ".", path ? path : "/usr/local/bin:/usr/bin:/bin"};
}

// Expands a lone "~" or a leading "~/" and nothing else; "~name/x" and a "~" further inside come
// back unchanged.
std::filesystem::path expand_home(std::string_view path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return std::filesystem::path(home) / path.substr(2);
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> find_on_path(const std::string& command,
                                                  const std::string& path_var) {
  auto runnable = [](const std::filesystem::path& p) {
    std::error_code ec;
    // The file test is needed besides access, because directories usually carry the execute bit as
    // well.
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  // A command with a slash is a path of its own and is not searched for on PATH, as in a shell.
  if (command.find('/') != std::string::npos) {
    if (runnable(command)) return std::filesystem::path(command);
    return std::nullopt;
  }
  std::stringstream dirs(path_var);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, so for ":/bin" the first candidate is "./"
    // plus the command. The first match wins.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / command;
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string to_string(TrustScope t) {
  switch (t) {
    case TrustScope::auto_run:
      return "auto";
    case TrustScope::confirm_each:
      return "confirm-each";
    case TrustScope::confirm_once:
      return "confirm-once";
    case TrustScope::deny:
      return "deny";
  }
  // Reached only by a value outside the enum; it falls back to the strictest word.
  return "deny";
}

std::string to_string(AdapterKind k) { return k == AdapterKind::cli ? "cli" : "http"; }

LoadResult load_config_text(std::string_view toml_text, const std::string& source_name,
                            const Environment& env) {
  LoadResult result;
  toml::table root;
  try {
    root = toml::parse(toml_text, source_name);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "not valid TOML at line " << e.source().begin.line << ", column "
        << e.source().begin.column << ": " << e.description();
    result.findings.push_back({Finding::Level::error, msg.str()});
    return result;
  }
  Config cfg;
  check_top(root, cfg, result.findings);
  check_gate(root, cfg, env, result.findings);
  check_adapters(root, cfg, env, result.findings);
  // The findings are kept in both cases; a caller tells success by whether config is set, not by
  // an empty list.
  for (const auto& f : result.findings)
    if (f.level == Finding::Level::error) return result;
  result.config = std::move(cfg);
  return result;
}

LoadResult load_config_file(const std::filesystem::path& path, const Environment& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LoadResult r;
    r.findings.push_back(
        {Finding::Level::error, "cannot read the configuration file " + path.string()});
    return r;
  }
  std::stringstream buf;
  // An empty file is valid TOML and gives an empty table, so it fails later with "is missing"
  // messages.
  buf << in.rdbuf();
  LoadResult r = load_config_text(buf.str(), path.string(), env);
  std::error_code ec;
  using std::filesystem::perms;
  // Runs after loading and whatever its outcome, so the warning also appears beside errors. Mode
  // 0640 has a group bit set and warns, 0600 does not; if the status cannot be read, the warning
  // is skipped.
  const perms mode = std::filesystem::status(path, ec).permissions();
  if (!ec && (mode & (perms::group_all | perms::others_all)) != perms::none)
    r.findings.push_back(
        {Finding::Level::warning,
         "the file can be read by other users, but it holds keys: chmod 600 " + path.string()});
  return r;
}

}  // namespace agent_host
