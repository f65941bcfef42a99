// The agent host's configuration: plain records, loaded and checked in one pass.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent_host {

enum class AdapterKind { cli, http };
enum class TrustScope { auto_run, confirm_each, confirm_once, deny };
enum class StreamFormat { openai_sse, anthropic_sse, ndjson };

struct Usage {
  std::string label;
  std::string template_text;  // what the composer inserts after "@id "
  std::string description;
};

struct Adapter {
  std::string id;
  AdapterKind kind = AdapterKind::cli;
  TrustScope trust = TrustScope::confirm_each;
  std::string description;
  // cli
  std::string command;
  std::vector<std::string> args;
  std::vector<Usage> usages;
  // "--" goes before the caller's text so it can never be read as an option; off for programs
  // that do not understand "--" (a text beginning with "-" is then refused).
  bool end_of_options = true;
  // http
  std::string url;
  int timeout_seconds = 120;
  bool stream = false;
  StreamFormat stream_format = StreamFormat::openai_sse;
  std::string stream_path;
  std::string body_template;
  std::string response_path;
  std::vector<std::pair<std::string, std::string>> headers;
  // An answer longer than this ends the invocation ("output-limit"): a service that streams
  // without end must not grow the agent host without end.
  size_t max_output_bytes = 16 * 1024 * 1024;
};

struct Gate {
  int rate_per_min = 10;
  int max_runs = 16;            // running invocations at once, all callers together
  int max_runs_per_caller = 8;  // per account; anonymous callers count as one
  int max_run_seconds = 0;      // 0: runs are not limited in time
  std::vector<std::filesystem::path> allowed_paths;  // "~" already expanded
  std::filesystem::path audit_db;                    // "~" already expanded
};

struct Config {
  std::string relay_url;
  std::string auth_token;
  std::string device_id;
  std::vector<std::string> join_rooms;
  Gate gate;
  std::vector<Adapter> adapters;
};

struct Finding {
  enum class Level { error, warning };
  Level level;
  std::string text;
};

struct LoadResult {
  std::optional<Config> config;  // set exactly when no finding is an error
  std::vector<Finding> findings;
  bool ok() const { return config.has_value(); }
};

// Where the process looks for programs, and how "~" is resolved; injectable for tests.
struct Environment {
  std::string home;
  std::string path;
  static Environment current();
};

LoadResult load_config_text(std::string_view toml_text, const std::string& source_name,
                            const Environment& env);
LoadResult load_config_file(const std::filesystem::path& path, const Environment& env);

std::string to_string(TrustScope t);
std::string to_string(AdapterKind k);

// "~" or "~/x" becomes HOME-relative; other paths are returned unchanged.
std::filesystem::path expand_home(std::string_view path, const std::string& home);

// The full path of a program as execvp would find it, or nothing.
std::optional<std::filesystem::path> find_on_path(const std::string& command,
                                                  const std::string& path_var);

}  // namespace agent_host
