/*
 * Sends each credential call to the keyring or to the file and changes that choice as the keyring
 * fails or recovers. get(), set() and remove() share apply(), which lets on_keyring() pick the
 * store and repeats a failed keyring call on the file. The choice is settled by the first call,
 * status() included. use_file() starts a background check, and the next call after that check
 * succeeds moves the file's secrets over through move_to_keyring().
 */
#include "credentials/keyring_or_file.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "credentials/secret_credential_store.h"

namespace tessary {

KeyringOrFile::KeyringOrFile(std::unique_ptr<Keyring> keyring, std::string no_keyring_reason,
                             std::filesystem::path file, std::ostream& log)
    : keyring_(std::move(keyring)),
      file_(std::move(file)),
      log_(log),
      reason_(std::move(no_keyring_reason)) {}

Result<std::optional<std::string>> KeyringOrFile::get(const std::string& service,
                                                      const std::string& account) {
  return apply<std::optional<std::string>>(
      [&](CredentialStore& store) { return store.get(service, account); });
}

Status KeyringOrFile::set(const std::string& service, const std::string& account,
                          const std::string& value) {
  return apply<std::monostate>(
      [&](CredentialStore& store) { return store.set(service, account, value); });
}

Status KeyringOrFile::remove(const std::string& service, const std::string& account) {
  return apply<std::monostate>(
      [&](CredentialStore& store) { return store.remove(service, account); });
}

Json KeyringOrFile::status() {
  // on_keyring() may settle the choice or move secrets, so it has to run before reason_ is read.
  if (on_keyring()) return Json{{"store", "keyring"}};
  return Json{{"store", "file"}, {"reason", reason_}, {"path", file_.path().string()}};
}

template <class T, class Call>
Result<T> KeyringOrFile::apply(Call call) {
  if (on_keyring()) {
    Result<T> result = call(*keyring_);
    // An absent entry is a successful answer, so a get() that finds nothing in the keyring does
    // not go on to the file.
    if (result) return result;
    use_file(result.error());
  }
  return call(file_);
}

bool KeyringOrFile::on_keyring() {
  switch (choice_) {
    case Choice::keyring:
      return true;
    case Choice::undecided: {
      if (!keyring_) {
        // reason_ ends up assigned to itself here, which std::string allows.
        use_file(reason_);
        return false;
      }
      Status ready = keyring_->ready();
      if (!ready) {
        use_file(ready.error());
        return false;
      }
      return move_to_keyring();
    }
    case Choice::file:
      // The order matters: the null test guards the call, and became_ready() only reports the
      // background check, so nothing is moved before that has succeeded. If the move fails,
      // use_file() starts the check again.
      return keyring_ && keyring_->became_ready() && move_to_keyring();
  }
  return false;
}

// Copies every secret of the file into the keyring before removing any from the file, so a
// keyring failing half-way loses nothing.
bool KeyringOrFile::move_to_keyring() {
  Result<std::vector<FileCredentialStore::Entry>> entries = file_.entries();
  if (entries) {
    for (const auto& entry : entries.value()) {
      // The file's value replaces one the keyring already holds for the same service and account.
      Status copied = keyring_->set(entry.service, entry.account, entry.value);
      if (!copied) {
        use_file(copied.error());
        return false;
      }
    }
    for (const auto& entry : entries.value()) {
      Status removed = file_.remove(entry.service, entry.account);
      // A failed removal does not stop the switch: the secret is already in the keyring and also
      // stays in the file.
      if (!removed) log_ << "tessary-desktop: warning: " << removed.error() << "\n";
    }
    // choice_ still holds the old state here, so the message appears after a recovery but not when
    // secrets are moved at first use.
    if (!entries.value().empty() && choice_ == Choice::file) {
      log_ << "tessary-desktop: the keyring answers again; credentials moved there from "
           << file_.path().string() << "\n";
    }
  } else {
    // An unreadable file does not keep the keyring from being used; its entries stay where they
    // are.
    log_ << "tessary-desktop: warning: " << entries.error() << "\n";
  }
  choice_ = Choice::keyring;
  return true;
}

void KeyringOrFile::use_file(const std::string& reason) {
  // Only the change to the file is logged. A failed move while already on the file just updates
  // reason_.
  if (choice_ != Choice::file) {
    log_ << "tessary-desktop: warning: the keyring cannot be used (" << reason
         << "); credentials are kept in " << file_.path().string()
         << ", readable only by this user\n";
  }
  choice_ = Choice::file;
  reason_ = reason;
  if (keyring_) keyring_->watch();
}

std::unique_ptr<KeyringOrFile> open_credential_store(const std::filesystem::path& data_dir) {
  using namespace std::chrono_literals;
  // Long enough for a keyring started on demand; short enough that sign-in does not seem stuck.
  constexpr auto kBound = 3s;
  // How often a keyring that failed is asked again, in the background.
  constexpr auto kRecheck = 30s;
  std::filesystem::path file = data_dir / "credentials" / "credentials.json";
  const char* forced = std::getenv("TESSARY_CREDENTIAL_STORE");
  if (forced != nullptr && std::string_view(forced) == "file") {
    return std::make_unique<KeyringOrFile>(nullptr, "TESSARY_CREDENTIAL_STORE=file", file,
                                           std::cerr);
  }
  return std::make_unique<KeyringOrFile>(std::make_unique<SecretCredentialStore>(kBound, kRecheck),
                                         "", file, std::cerr);
}

void register_credential_status_command(CommandRegistry& registry, KeyringOrFile& store) {
  // The handler keeps a reference, so the store must outlive its use by the registry.
  registry.add("credential_store_status",
               [&store](const Json&) -> Result<Json> { return store.status(); });
}

}  // namespace tessary
