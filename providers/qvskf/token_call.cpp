// token_call.cpp - running a private-key operation and reporting its failure.
#include "token_call.h"

#include "result_codes.h"

namespace qvskf_provider {

// Runs an operation through the key's session and turns a failure code into an entry on OpenSSL's
// error queue. A key without a private part is turned away before the session is touched. The
// remaining codes are sorted by what the user can do next, and each message carries the
// operation's name and the key's description.
bool RunOnToken(const TokenKey& key, const char* what, const KeySession::Operation& operation) {
  if (!key.has_private()) {
    RaiseError(key.provider, kReasonNotExportable, "%s needs a private-key object loaded from an skf: URI", what);
    return false;
  }
  ULONG tries_left = 0;
  const ULONG rv = key.session->Run(key.app, key.container, true, operation, tries_left);
  if (rv == SAR_OK) return true;
  const std::string code = DescribeCode(rv);
  if (rv == SAR_PIN_INCORRECT) {
    RaiseError(key.provider, kReasonWrongPin, "%s, %s: the kept PIN was refused: %s, %u tries left", what,
               key.description.c_str(), code.c_str(), static_cast<unsigned>(tries_left));
  } else if (rv == SAR_PIN_LOCKED) {
    RaiseError(key.provider, kReasonPinLocked, "%s, %s: %s", what, key.description.c_str(), code.c_str());
  } else if (rv == SAR_DEVICE_REMOVED) {
    // A removed device and the final branch share the general library reason, so only the text
    // tells them apart.
    RaiseError(key.provider, kReasonLibrary,
               "%s, %s: %s; the key it was loaded from is not attached (another key may be at its path)", what,
               key.description.c_str(), code.c_str());
  } else if (rv == kCardNotLoggedIn) {
    RaiseError(key.provider, kReasonNotLoggedIn, "%s, %s: %s; load the key again to give the PIN", what,
               key.description.c_str(), code.c_str());
  } else {
    RaiseError(key.provider, kReasonLibrary, "%s, %s: %s", what, key.description.c_str(), code.c_str());
  }
  return false;
}

}  // namespace qvskf_provider
