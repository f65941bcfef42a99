/*
 * Stores secrets through libsecret's blocking calls, which run as tasks on worker_ so that callers
 * wait no longer than its bound. Each task goes through Connection::with_service(), which opens
 * the service when needed, passes it to the call and drops it after a failure. Tasks hold shared
 * ownership of the connection and copies of their inputs, so they do not depend on the caller's
 * stack. watch() repeats the readiness check and reports success through a shared atomic flag.
 */
#include "credentials/secret_credential_store.h"

#include <libsecret/secret.h>

namespace tessary {

namespace {

const SecretSchema* credential_schema() {
  // The entry with the null name ends the attribute list. SECRET_SCHEMA_NONE makes the schema name
  // part of the match, so items stored under another schema with equal attributes are not found.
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
  // The message is copied before the error that owns it is freed.
  std::string text = error != nullptr ? error->message : "unknown Secret Service error";
  g_clear_error(&error);
  return Failure{text};
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes attributes_for(const std::string& service, const std::string& account) {
  // The final null ends the variable argument list. The table holds its own copies of both
  // strings.
  return Attributes(secret_attributes_build(credential_schema(), "service", service.c_str(),
                                            "account", account.c_str(), nullptr));
}

}  // namespace

// The opened service, used only on the worker's thread. It is opened again after a call that
// failed, so a keyring that was restarted or replaced is found afresh.
struct SecretCredentialStore::Connection {
  struct ServiceUnref {
    void operator()(SecretService* service) const { g_object_unref(service); }
  };
  std::unique_ptr<SecretService, ServiceUnref> service;

  Result<SecretService*> open(GCancellable* cancellable) {
    if (service) return service.get();
    GError* error = nullptr;
    // Opening the session here, rather than at the first secret transfer, makes a failure to set
    // it up a failure to open.
    SecretService* opened = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (opened == nullptr) return secret_failure(error);
    service.reset(opened);
    return opened;
  }

  // Runs `call` with the service; a failure drops the connection.
  template <class T, class Call>
  Result<T> with_service(GCancellable* cancellable, Call call) {
    Result<SecretService*> opened = open(cancellable);
    if (!opened) return Failure{opened.error()};
    Result<T> result = call(opened.value());
    // A call may return a result even though it was cancelled; the result is passed on, but the
    // connection is not reused.
    if (!result || g_cancellable_is_cancelled(cancellable)) service.reset();
    return result;
  }

  Status ready(GCancellable* cancellable) {
    return with_service<std::monostate>(cancellable, [cancellable](SecretService* s) -> Status {
      GError* error = nullptr;
      // SECRET_COLLECTION_NONE skips loading the items, since only the lock state is needed.
      SecretCollection* collection = secret_collection_for_alias_sync(
          s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
      if (error != nullptr) return secret_failure(error);
      // A null collection without an error means that no default is set, so the error has to be
      // tested first.
      if (collection == nullptr) return Failure{"the keyring has no default collection"};
      bool locked = secret_collection_get_locked(collection);
      g_object_unref(collection);
      if (locked) return Failure{"the keyring is locked"};
      return ok_status();
    });
  }
};

SecretCredentialStore::SecretCredentialStore(std::chrono::milliseconds bound,
                                             std::chrono::milliseconds recheck)
    : recheck_(recheck), connection_(std::make_shared<Connection>()), worker_(bound) {}

Status SecretCredentialStore::ready() {
  return worker_.run<std::monostate>(
      [connection = connection_](GCancellable* c) { return connection->ready(c); });
}

void SecretCredentialStore::watch() {
  // Cleared before the checks are scheduled, or an earlier success would be taken for a new one.
  became_ready_->store(false);
  worker_.repeat_while_idle(recheck_, [connection = connection_, flag = became_ready_] {
    // Nobody waits on this check, so it is not cancelled: D-Bus's own timeout ends it.
    std::unique_ptr<GCancellable, decltype(&g_object_unref)> never(g_cancellable_new(),
                                                                   g_object_unref);
    bool ready = static_cast<bool>(connection->ready(never.get()));
    if (ready) flag->store(true);
    return ready;
  });
}

Result<std::optional<std::string>> SecretCredentialStore::get(const std::string& service,
                                                              const std::string& account) {
  using Value = std::optional<std::string>;
  // The attributes move into a shared_ptr, which keeps the unref deleter and, unlike a unique_ptr,
  // leaves the lambda copyable.
  return worker_.run<Value>(
      [connection = connection_, attributes = std::shared_ptr<GHashTable>(
                                     attributes_for(service, account))](GCancellable* c) {
        return connection->with_service<Value>(c, [&](SecretService* s) -> Result<Value> {
          GError* error = nullptr;
          SecretValue* value =
              secret_service_lookup_sync(s, credential_schema(), attributes.get(), c, &error);
          if (error != nullptr) return secret_failure(error);
          // Null without an error means no matching entry, which is a success with an empty
          // optional.
          if (value == nullptr) return Value();
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          // The bytes belong to `value`, so they are copied before it is released. The explicit
          // length keeps embedded zero bytes.
          std::string text(bytes, length);
          secret_value_unref(value);
          return Value(std::move(text));
        });
      });
}

Status SecretCredentialStore::set(const std::string& service, const std::string& account,
                                  const std::string& value) {
  // The label is the item's display name; lookups go by the attributes.
  std::string label = "Tessary: " + service + " / " + account;
  std::shared_ptr<GHashTable> attributes = attributes_for(service, account);
  // The outer lambda captures by value because it may still be running after a timed-out caller
  // has returned. The inner one may use references, as it runs within the outer call.
  return worker_.run<std::monostate>(
      [connection = connection_, attributes, label, value](GCancellable* c) {
        return connection->with_service<std::monostate>(c, [&](SecretService* s) -> Status {
          GError* error = nullptr;
          SecretValue* secret =
              secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
          // An item with the same attributes is replaced, so setting an account twice leaves one
          // entry.
          secret_service_store_sync(s, credential_schema(), attributes.get(),
                                    SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, &error);
          // Released before the error test, so both outcomes free it.
          secret_value_unref(secret);
          if (error != nullptr) return secret_failure(error);
          return ok_status();
        });
      });
}

Status SecretCredentialStore::remove(const std::string& service, const std::string& account) {
  std::shared_ptr<GHashTable> attributes = attributes_for(service, account);
  return worker_.run<std::monostate>([connection = connection_, attributes](GCancellable* c) {
    return connection->with_service<std::monostate>(c, [&](SecretService* s) -> Status {
      GError* error = nullptr;
      // The boolean result is ignored: false without an error means that nothing matched, and
      // removing an absent entry counts as success.
      secret_service_clear_sync(s, credential_schema(), attributes.get(), c, &error);
      if (error != nullptr) return secret_failure(error);
      return ok_status();
    });
  });
}

}  // namespace tessary
