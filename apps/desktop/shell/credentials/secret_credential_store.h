#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "credentials/bounded_worker.h"
#include "credentials/keyring.h"

namespace tessary {

// Secrets in the Secret Service (the desktop keyring), schema com.tessary.desktop.Credential
// with the attributes service and account. Every call is bounded: a service that is activated
// but never answers, or a locked collection whose unlock prompt nobody can see, fails the call
// instead of hanging it.
class SecretCredentialStore : public Keyring {
 public:
  SecretCredentialStore(std::chrono::milliseconds bound, std::chrono::milliseconds recheck);

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override;
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;

  Status ready() override;
  void watch() override;
  bool became_ready() const override { return became_ready_->load(); }

 private:
  struct Connection;
  std::chrono::milliseconds recheck_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<std::atomic<bool>> became_ready_ = std::make_shared<std::atomic<bool>>(false);
  // Last: its thread stops before the rest goes.
  BoundedWorker worker_;
};

}  // namespace tessary
