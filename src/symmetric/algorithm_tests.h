// The tests that session-key operations make on GM/T 0006 algorithm identifiers, and the block
// and padding rules they share. Identifiers are tested bit by bit, never compared whole.
#ifndef QVSKF_SYMMETRIC_ALGORITHM_TESTS_H
#define QVSKF_SYMMETRIC_ALGORITHM_TESTS_H

#include <cstddef>
#include <cstdint>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr ULONG kFamilySm1Bit = 0x00000100u;
inline constexpr ULONG kFamilySm4Bit = 0x00000400u;
inline constexpr ULONG kModeEcbBit = 0x01u;
inline constexpr ULONG kModeCbcBit = 0x02u;
inline constexpr ULONG kModeMacBit = 0x10u;

inline constexpr ULONG kPaddingNone = 0;
inline constexpr ULONG kPaddingPkcs5 = 1;

// The most input one data call takes: it then fits one command with a block to spare.
inline constexpr ULONG kMaxDataLength = 0x8000;

// SM1 or SM4: the only families the card holds as session keys.
[[nodiscard]] inline bool PassesFamilyTest(ULONG alg_id) { return (alg_id & (kFamilySm1Bit | kFamilySm4Bit)) != 0; }
// ECB, CBC or MAC: what a plain key may be loaded for.
[[nodiscard]] inline bool PassesLoadModeTest(ULONG alg_id) {
  return (alg_id & (kModeEcbBit | kModeCbcBit | kModeMacBit)) != 0;
}
// ECB or CBC: what encryption and decryption take (a MAC-only key fails).
[[nodiscard]] inline bool PassesCipherModeTest(ULONG alg_id) { return (alg_id & (kModeEcbBit | kModeCbcBit)) != 0; }
[[nodiscard]] inline bool PassesMacModeTest(ULONG alg_id) { return (alg_id & kModeMacBit) != 0; }

[[nodiscard]] inline bool IsKnownPadding(ULONG padding_type) {
  return padding_type == kPaddingNone || padding_type == kPaddingPkcs5;
}

// PKCS#5 to the 16-byte block: 1 to 16 bytes, each of the pad count's value.
[[nodiscard]] inline std::size_t PadCount(std::size_t length) { return kBlockSize - length % kBlockSize; }

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_ALGORITHM_TESTS_H
