#include "credentials/secret_credential_store.h"

#include <libsecret/secret.h>

namespace tessary {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.tessary.desktop.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of a GError and turns it into a failure text.
Failure secret_failure(GError* error) {
  std::string text = std::string("credential store: ") +
                     (error != nullptr ? error->message : "unknown Secret Service error");
  g_clear_error(&error);
  return Failure{text};
}

}  // namespace

bool SecretCredentialStore::available(std::string& why) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    why = error != nullptr ? error->message : "no Secret Service";
    g_clear_error(&error);
    return false;
  }
  g_object_unref(service);
  return true;
}

Result<std::optional<std::string>> SecretCredentialStore::get(const std::string& service,
                                                              const std::string& account) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
  if (error != nullptr) return secret_failure(error);
  if (value == nullptr) return std::optional<std::string>();
  std::string text(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(text));
}

Status SecretCredentialStore::set(const std::string& service, const std::string& account,
                                  const std::string& value) {
  GError* error = nullptr;
  std::string label = "Tessary: " + service + " / " + account;
  secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value.c_str(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error != nullptr) return secret_failure(error);
  return ok_status();
}

Status SecretCredentialStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service.c_str(),
                             "account", account.c_str(), nullptr);
  if (error != nullptr) return secret_failure(error);
  return ok_status();
}

}  // namespace tessary
