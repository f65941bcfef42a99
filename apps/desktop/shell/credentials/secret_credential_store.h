#pragma once

#include "credentials/credential_store.h"

namespace tessary {

// Secrets in the Secret Service (the desktop keyring), schema com.tessary.desktop.Credential
// with the attributes service and account.
class SecretCredentialStore : public CredentialStore {
 public:
  // Whether a Secret Service answers on the session bus; `why` gets the reason when not.
  static bool available(std::string& why);

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override;
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace tessary
