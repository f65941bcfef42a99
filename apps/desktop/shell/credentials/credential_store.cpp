#include "credentials/credential_store.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "credentials/file_credential_store.h"
#include "credentials/secret_credential_store.h"

namespace tessary {
namespace {

// Chooses the backend at first use and then sticks to it, so entries never split between two
// stores within one run.
class ChosenCredentialStore : public CredentialStore {
 public:
  explicit ChosenCredentialStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override {
    return backend().get(service, account);
  }
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override {
    return backend().set(service, account, value);
  }
  Status remove(const std::string& service, const std::string& account) override {
    return backend().remove(service, account);
  }

 private:
  CredentialStore& backend() {
    if (backend_) return *backend_;
    const char* forced = std::getenv("TESSARY_CREDENTIAL_STORE");
    std::string why = "TESSARY_CREDENTIAL_STORE=file";
    if ((forced == nullptr || std::string_view(forced) != "file") &&
        SecretCredentialStore::available(why)) {
      backend_ = std::make_unique<SecretCredentialStore>();
      return *backend_;
    }
    auto file =
        std::make_unique<FileCredentialStore>(data_dir_ / "credentials" / "credentials.json");
    std::cerr << "tessary-desktop: warning: no Secret Service (" << why
              << "); credentials are kept in " << file->path().string()
              << ", readable only by this user\n";
    backend_ = std::move(file);
    return *backend_;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<CredentialStore> backend_;
};

}  // namespace

std::unique_ptr<CredentialStore> open_credential_store(std::filesystem::path data_dir) {
  return std::make_unique<ChosenCredentialStore>(std::move(data_dir));
}

void register_credential_commands(CommandRegistry& registry, CredentialStore& store) {
  registry.add("credential_get", [&store](const Json& payload) -> Result<Json> {
    Result<std::string> service = text_member(payload, "credential_get", "service");
    if (!service) return Failure{service.error()};
    Result<std::string> account = text_member(payload, "credential_get", "account");
    if (!account) return Failure{account.error()};
    Result<std::optional<std::string>> value = store.get(service.value(), account.value());
    if (!value) return Failure{value.error()};
    return value.value() ? Json(*value.value()) : Json(nullptr);
  });
  registry.add("credential_set", [&store](const Json& payload) -> Result<Json> {
    Result<std::string> service = text_member(payload, "credential_set", "service");
    if (!service) return Failure{service.error()};
    Result<std::string> account = text_member(payload, "credential_set", "account");
    if (!account) return Failure{account.error()};
    Result<std::string> value = text_member(payload, "credential_set", "value");
    if (!value) return Failure{value.error()};
    // The keyring takes C strings: a NUL would silently cut the secret short.
    if (value.value().find('\0') != std::string::npos) {
      return Failure{"invalid payload for credential_set: `value` must not contain NUL"};
    }
    Status stored = store.set(service.value(), account.value(), value.value());
    if (!stored) return Failure{stored.error()};
    return Json(nullptr);
  });
  registry.add("credential_delete", [&store](const Json& payload) -> Result<Json> {
    Result<std::string> service = text_member(payload, "credential_delete", "service");
    if (!service) return Failure{service.error()};
    Result<std::string> account = text_member(payload, "credential_delete", "account");
    if (!account) return Failure{account.error()};
    Status removed = store.remove(service.value(), account.value());
    if (!removed) return Failure{removed.error()};
    return Json(nullptr);
  });
}

}  // namespace tessary
