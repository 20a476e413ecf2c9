// The card commands behind SM2 encryption: export a new session key under a public key, encrypt
// under a caller's public key, decrypt with a caller's private key or with a container's key.
#ifndef QVSKF_ECC_ENCRYPTION_COMMANDS_H
#define QVSKF_ECC_ENCRYPTION_COMMANDS_H

#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "skf.h"
#include "symmetric/key_slot.h"

namespace qvskf {

// A session key wrapped for transport: what the card keeps is named by the key ID.
inline constexpr std::size_t kWrappedSessionKeySize = 16;

struct ExportedSessionKey {
  EccPoint c1;
  EccValue hash{};
  std::uint8_t cipher[kWrappedSessionKeySize] = {};
  std::uint8_t key_id[kKeyIdSize] = {};
};

// The card makes a session key of the given algorithm, keeps it, and answers it encrypted under
// the public key.
[[nodiscard]] ULONG ExportSessionKey(const ContainerScope& scope, ULONG alg_id, const ECCPUBLICKEYBLOB& key,
                                     ExportedSessionKey& out);

// Encrypts the plaintext under the public key. On success `out`'s 164-byte fixed part is zeroed,
// then its coordinates (last 32 bytes of each field), HASH and CipherLen and plaintext.size()
// cipher bytes are written; on failure nothing is. `out` has room for 164 + plaintext.size().
[[nodiscard]] ULONG EncryptWithPublicKey(DeviceNode& device, const ECCPUBLICKEYBLOB& key,
                                         std::span<const std::uint8_t> plaintext, ECCCIPHERBLOB& out);

// Where a decryption's plaintext goes: a caller's buffer of `capacity` bytes.
struct PlaintextOut {
  std::uint8_t* data;
  ULONG capacity;
  ULONG length;  // set on success
};

// Decrypts with the caller's private key (a secret field of the command).
[[nodiscard]] ULONG DecryptWithPrivateKey(DeviceNode& device, EccFieldView private_key, const ECCCIPHERBLOB& cipher,
                                          PlaintextOut& out);
// Decrypts with one of the container's private keys; the selector is the card's P1.
[[nodiscard]] ULONG DecryptWithContainerKey(const ContainerScope& scope, std::uint8_t key_selector,
                                            const ECCCIPHERBLOB& cipher, PlaintextOut& out);

}  // namespace qvskf

#endif  // QVSKF_ECC_ENCRYPTION_COMMANDS_H
