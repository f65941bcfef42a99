/*
 * Keeps credentials in one two-level JSON file that is read afresh for each operation and
 * rewritten whole for each change, so nothing is cached between calls. Reads go through load();
 * changes run load(), edit the object in memory and hand it to save(). A file that cannot be read
 * or has the wrong shape fails the call before save() is reached, so its contents are not
 * overwritten.
 */
#include "credentials/file_credential_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/atomic_file.h"
#include "common/os_error.h"

namespace tessary {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

std::string unreadable(const fs::path& path, const std::string& why) {
  return "credential file " + path.string() + " is unreadable (" + why + "); it was left untouched";
}

}  // namespace

FileCredentialStore::FileCredentialStore(fs::path path) : path_(std::move(path)) {}

// File layout: {"service": {"account": "value"}}.
Result<Json> FileCredentialStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // A file that does not exist yet counts as an empty store, which lets the first set() create
    // it.
    if (errno == ENOENT) return Json::object();
    return Failure{os_error_text(errno)};
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  Json entries = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (entries.is_discarded() || !entries.is_object()) {
    return Failure{unreadable(path_, "not a JSON object")};
  }
  // The second level must hold objects too, because the callers use find(), contains() and items()
  // on it. The values themselves are not checked here; get() and entries() pass over those that
  // are not strings.
  for (const auto& [service, accounts] : entries.items()) {
    if (!accounts.is_object()) return Failure{unreadable(path_, "bad entry for " + service)};
  }
  return entries;
}

Status FileCredentialStore::save(const Json& entries) const {
  fs::path dir = path_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{os_error_text(ec.value())};
  // create_directories() leaves the mode of an existing directory alone, so the mode is set on
  // each save.
  if (::chmod(dir.c_str(), kDirectoryMode) != 0) return Failure{os_error_text(errno)};
  return write_file_atomically(path_, entries.dump(2), kFileMode);
}

Result<std::optional<std::string>> FileCredentialStore::get(const std::string& service,
                                                            const std::string& account) {
  Result<Json> entries = load();
  if (!entries) return Failure{entries.error()};
  const Json& all = entries.value();
  auto by_service = all.find(service);
  if (by_service == all.end()) return std::optional<std::string>();
  auto value = by_service->find(account);
  if (value == by_service->end() || !value->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::vector<FileCredentialStore::Entry>> FileCredentialStore::entries() const {
  Result<Json> all = load();
  if (!all) return Failure{all.error()};
  std::vector<Entry> entries;
  for (const auto& [service, accounts] : all.value().items()) {
    for (const auto& [account, value] : accounts.items()) {
      if (value.is_string()) entries.push_back({service, account, value.get<std::string>()});
    }
  }
  return entries;
}

Status FileCredentialStore::set(const std::string& service, const std::string& account,
                                const std::string& value) {
  Result<Json> entries = load();
  if (!entries) return Failure{entries.error()};
  // operator[] adds a missing service or account; an existing value is replaced.
  entries.value()[service][account] = value;
  return save(entries.value());
}

Status FileCredentialStore::remove(const std::string& service, const std::string& account) {
  Result<Json> entries = load();
  if (!entries) return Failure{entries.error()};
  Json& all = entries.value();
  auto by_service = all.find(service);
  if (by_service == all.end() || !by_service->contains(account)) return ok_status();
  by_service->erase(account);
  // Removing "b" from {"a": {"b": "x"}} leaves {}, not {"a": {}}.
  if (by_service->empty()) all.erase(service);
  return save(all);
}

}  // namespace tessary
