/*
 * Exposes a credential store to the page as three commands: get, set and delete. Each handler
 * checks its text members in order, stops at the first bad one, then makes one store call and
 * passes any failure text on unchanged.
 */
#include "credentials/credential_store.h"

namespace tessary {
// The handlers keep a reference to `store`, so it must outlive the registry's use of them.
void register_credential_commands(CommandRegistry& registry, CredentialStore& store) {
  registry.add("credential_get", [&store](const Json& payload) -> Result<Json> {
    Result<std::string> service = text_member(payload, "credential_get", "service");
    // Failures are wrapped anew because a Result<std::string> does not convert to a Result<Json>.
    if (!service) return Failure{service.error()};
    Result<std::string> account = text_member(payload, "credential_get", "account");
    if (!account) return Failure{account.error()};
    Result<std::optional<std::string>> value = store.get(service.value(), account.value());
    if (!value) return Failure{value.error()};
    // A credential that is not there is an answer, not a failure: the page gets null, while a
    // stored empty text comes back as "".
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
    // Success carries no data, so the page's promise resolves with null.
    return Json(nullptr);
  });
  registry.add("credential_delete", [&store](const Json& payload) -> Result<Json> {
    Result<std::string> service = text_member(payload, "credential_delete", "service");
    if (!service) return Failure{service.error()};
    Result<std::string> account = text_member(payload, "credential_delete", "account");
    if (!account) return Failure{account.error()};
    // Whether removing an absent credential counts as a failure is left to the store; its status
    // decides the answer.
    Status removed = store.remove(service.value(), account.value());
    if (!removed) return Failure{removed.error()};
    return Json(nullptr);
  });
}

}  // namespace tessary
