#pragma once

#include <filesystem>
#include <vector>

#include "credentials/credential_store.h"

namespace tessary {

// Secrets in one JSON file readable by its owner only, inside a directory only its owner can
// enter; every change replaces the file atomically. Protects against other users of the machine,
// not against programs running as the same user.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path path);

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override;
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;

  struct Entry {
    std::string service;
    std::string account;
    std::string value;
  };
  Result<std::vector<Entry>> entries() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Result<Json> load() const;
  Status save(const Json& entries) const;

  std::filesystem::path path_;
};

}  // namespace tessary
