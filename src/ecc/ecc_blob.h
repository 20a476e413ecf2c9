// The GM/T 0016 SM2 blobs as this library reads and writes them. Only 256-bit SM2 values exist:
// every coordinate, key, signature half and hash is 32 bytes, and inside a 64-byte blob field it
// sits in the last 32 bytes. Blobs written here have the first 32 bytes of each field zero; blobs
// read here are read from the last 32 bytes only, whatever the first 32 hold.
#ifndef QVSKF_ECC_ECC_BLOB_H
#define QVSKF_ECC_ECC_BLOB_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/frame.h"
#include "skf.h"

namespace qvskf {

inline constexpr ULONG kEccBitLen = 256;
inline constexpr std::size_t kEccValueSize = 32;
inline constexpr std::size_t kEccFieldSize = 64;
inline constexpr std::size_t kEccValueOffset = kEccFieldSize - kEccValueSize;
// The longest ciphertext (or plaintext) the card takes in one command.
inline constexpr ULONG kEccMaxDataLen = 32672;  // 0x7FA0
inline constexpr std::size_t kPublicKeyBlobSize = sizeof(ECCPUBLICKEYBLOB);  // 132
// The fixed part of an ECCCIPHERBLOB: the coordinates, the hash and CipherLen.
inline constexpr std::size_t kCipherBlobFixedSize = offsetof(ECCCIPHERBLOB, Cipher);  // 164

using EccValue = std::array<std::uint8_t, kEccValueSize>;
using EccFieldView = std::span<const std::uint8_t, kEccValueSize>;

// A point as the card sends it: X then Y.
struct EccPoint {
  EccValue x{};
  EccValue y{};
};

// The 32-byte value of a 64-byte blob field.
inline EccFieldView FieldValue(const BYTE (&field)[kEccFieldSize]) {
  return EccFieldView(field + kEccValueOffset, kEccValueSize);
}

// Writes a 32-byte value into the last 32 bytes of a blob field; the first 32 are not touched.
inline void PutFieldValue(BYTE (&field)[kEccFieldSize], const EccValue& value) {
  std::memcpy(field + kEccValueOffset, value.data(), value.size());
}

// Reads a point from the response: X (32) then Y (32).
[[nodiscard]] bool ReadPoint(ResponseReader& in, EccPoint& point);

// Writes a public key the card returned: all 132 bytes zeroed, BitLen 256, X and Y in the last 32
// bytes of their fields.
void WritePublicKeyBlob(ECCPUBLICKEYBLOB& blob, const EccPoint& point);
// Writes a signature: all 128 bytes zeroed, r and s in the last 32 bytes of their fields.
void WriteSignatureBlob(ECCSIGNATUREBLOB& blob, const EccValue& r, const EccValue& s);

// Lays a public key into a command as the card takes it: bit length 256 (4 bytes), X, Y.
FrameWriter& PutPublicKey(FrameWriter& frame, const ECCPUBLICKEYBLOB& key);
// Lays the point and hash of a ciphertext into a command: C1 X, C1 Y, HASH.
FrameWriter& PutCipherHead(FrameWriter& frame, const ECCCIPHERBLOB& cipher);

// The cipher bytes of a caller's ECCCIPHERBLOB, CipherLen of them, which run past the declared
// one-byte array.
inline const std::uint8_t* CipherBytes(const ECCCIPHERBLOB& blob) {
  return reinterpret_cast<const std::uint8_t*>(&blob) + kCipherBlobFixedSize;
}
inline std::uint8_t* CipherBytes(ECCCIPHERBLOB& blob) {
  return reinterpret_cast<std::uint8_t*>(&blob) + kCipherBlobFixedSize;
}

}  // namespace qvskf

#endif  // QVSKF_ECC_ECC_BLOB_H
