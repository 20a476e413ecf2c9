// wipe.h - zeroing bytes that held a secret (a key's TCP secret, a hash's state), for the
// platform's own pieces, in a way the compiler does not drop as a dead store.
#ifndef QVSKF_PLATFORM_WIPE_H
#define QVSKF_PLATFORM_WIPE_H

#include <cstddef>

namespace qvskf::platform {

inline void WipeBytes(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Wipes an object (an array, a struct of plain values) in place.
template <typename T>
void WipeObject(T& object) {
  WipeBytes(&object, sizeof object);
}

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_WIPE_H
