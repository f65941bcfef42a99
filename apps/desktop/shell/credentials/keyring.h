#pragma once

#include "credentials/credential_store.h"

namespace tessary {

// The desktop keyring as the credential store uses it: every call answers within a bound, with a
// failure when the keyring does not.
class Keyring : public CredentialStore {
 public:
  // Succeeds when the keyring answers and can take secrets without asking the user to unlock it;
  // otherwise says why not.
  virtual Status ready() = 0;
  // Keeps checking ready() in the background, never holding up a caller, until it succeeds.
  virtual void watch() = 0;
  // Whether a check started by watch() has succeeded.
  virtual bool became_ready() const = 0;
};

}  // namespace tessary
