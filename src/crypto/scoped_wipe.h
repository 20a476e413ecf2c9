// scoped_wipe.h - wipes a local that held a secret (round keys, a PIN-derived key, a PIN
// block, a challenge) on every way out of its scope.
#ifndef QVSKF_CRYPTO_SCOPED_WIPE_H
#define QVSKF_CRYPTO_SCOPED_WIPE_H

#include "platform/secure_wipe.h"

namespace qvskf {

template <typename T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T& object) : object_(object) {}
  ~ScopedWipe() { SecureWipeObject(object_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  T& object_;
};

}  // namespace qvskf

#endif  // QVSKF_CRYPTO_SCOPED_WIPE_H
