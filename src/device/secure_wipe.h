// A wipe of secret bytes that the compiler may not drop as a dead store.
#ifndef QVSKF_DEVICE_SECURE_WIPE_H
#define QVSKF_DEVICE_SECURE_WIPE_H

#include <cstddef>

namespace qvskf {

inline void SecureWipe(void* data, std::size_t length) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
}

// Wipes an object (an array, a struct of key bytes) in place.
template <typename T>
void SecureWipeObject(T& object) {
  SecureWipe(&object, sizeof object);
}

}  // namespace qvskf

#endif  // QVSKF_DEVICE_SECURE_WIPE_H
