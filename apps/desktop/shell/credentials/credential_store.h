#pragma once

#include <optional>
#include <string>

#include "bridge/command_registry.h"
#include "common/result.h"

namespace tessary {

// Secrets by service and account.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& service,
                                                 const std::string& account) = 0;
  virtual Status set(const std::string& service, const std::string& account,
                     const std::string& value) = 0;
  // Deleting an absent entry succeeds.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// Registers credential_get, credential_set and credential_delete.
void register_credential_commands(CommandRegistry& registry, CredentialStore& store);

}  // namespace tessary
