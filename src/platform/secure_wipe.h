// A wipe of secret bytes that the compiler may not drop as a dead store: the one wipe of the
// library, from the platform (its TCP secret, the SHA-1 state) up to the core (PINs, keys).
#ifndef QVSKF_PLATFORM_SECURE_WIPE_H
#define QVSKF_PLATFORM_SECURE_WIPE_H

#include <cstddef>
#include <cstring>

namespace qvskf {

// memset at its full speed, then a compiler barrier: the empty assembly statement takes the
// buffer's address and claims to read and write any memory, so the zeros must be in memory
// before it and the memset cannot be removed as a store nobody reads.
inline void SecureWipe(void* data, std::size_t length) {
  if (data == nullptr || length == 0) return;
  std::memset(data, 0, length);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Wipes an object (an array, a struct of key bytes) in place.
template <typename T>
void SecureWipeObject(T& object) {
  SecureWipe(&object, sizeof object);
}

}  // namespace qvskf

#endif  // QVSKF_PLATFORM_SECURE_WIPE_H
