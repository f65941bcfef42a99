#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "bridge/command_registry.h"
#include "credentials/file_credential_store.h"
#include "credentials/keyring.h"

namespace tessary {

// The keyring while it answers, else the owner-only file. The choice is made at first use, on
// the thread that runs commands, so start-up never waits on the session bus. A keyring that
// fails a call is left for the file for the rest of the run until it answers again; secrets kept
// in the file then move to it.
class KeyringOrFile : public CredentialStore {
 public:
  // Without a keyring the file is used throughout, for `no_keyring_reason`. Switching to the
  // file is said once on `log`.
  KeyringOrFile(std::unique_ptr<Keyring> keyring, std::string no_keyring_reason,
                std::filesystem::path file, std::ostream& log);

  Result<std::optional<std::string>> get(const std::string& service,
                                         const std::string& account) override;
  Status set(const std::string& service, const std::string& account,
             const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;

  // {"store": "keyring"} or {"store": "file", "reason": why, "path": the file}.
  Json status();

 private:
  template <class T, class Call>
  Result<T> apply(Call call);
  bool on_keyring();
  bool move_to_keyring();
  void use_file(const std::string& reason);

  enum class Choice { undecided, keyring, file };
  std::unique_ptr<Keyring> keyring_;
  FileCredentialStore file_;
  std::ostream& log_;
  Choice choice_ = Choice::undecided;
  std::string reason_;
};

// The Secret Service, each call bounded to a few seconds, else the owner-only file under
// `data_dir`. TESSARY_CREDENTIAL_STORE=file forces the file.
std::unique_ptr<KeyringOrFile> open_credential_store(const std::filesystem::path& data_dir);

// Registers credential_store_status, answered with KeyringOrFile::status().
void register_credential_status_command(CommandRegistry& registry, KeyringOrFile& store);

}  // namespace tessary
