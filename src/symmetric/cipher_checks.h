// The checks that the encryption and decryption calls share, and the bookkeeping of the key
// slot's pending block.
#ifndef QVSKF_SYMMETRIC_CIPHER_CHECKS_H
#define QVSKF_SYMMETRIC_CIPHER_CHECKS_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>

#include "device/device_node.h"
#include "device/registry.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"

namespace qvskf {

// The key's family, its ECB or CBC mode, and the padding type its last start recorded:
// SAR_KEYINFOTYPEERR, SAR_INVALIDPARAMERR or SAR_OK.
[[nodiscard]] inline ULONG CheckCipherKey(const KeySlot& slot) {
  if (!PassesFamilyTest(slot.alg_id)) return SAR_KEYINFOTYPEERR;
  if (!PassesCipherModeTest(slot.alg_id)) return SAR_INVALIDPARAMERR;
  if (!IsKnownPadding(slot.padding_type)) return SAR_INVALIDPARAMERR;
  return SAR_OK;
}

// The input of a data call (present, 1 to 32768 bytes, a place for the output length), then the
// key's checks.
[[nodiscard]] inline ULONG CheckCipherInput(const KeySlot& slot, const BYTE* input, ULONG length,
                                            const ULONG* out_length) {
  if (input == nullptr || length == 0 || out_length == nullptr) return SAR_INVALIDPARAMERR;
  if (length > kMaxDataLength) return SAR_INVALIDPARAMERR;
  return CheckCipherKey(slot);
}

// Bytes held in a pending block, never more than the block holds.
[[nodiscard]] inline std::size_t HeldCount(std::uint8_t pending_count) {
  return std::min<std::size_t>(pending_count, kBlockSize);
}

// After a command took the whole blocks: the pending block holds only the input's last `kept`
// bytes (the rest of it zero), and the count says so.
inline void KeepPending(std::uint8_t (&pending_block)[kBlockSize], std::uint8_t& pending_count,
                        const std::uint8_t* input_end, std::size_t kept) {
  std::memset(pending_block, 0, sizeof pending_block);
  if (kept != 0) std::memcpy(pending_block, input_end - kept, kept);
  pending_count = static_cast<std::uint8_t>(kept);
}

// The six calls after a start take the handle as a key slot without looking at its tag: a
// closed key's cleared slot then fails the family test. The slot must still be one of a
// registered device.
[[nodiscard]] inline Pinned<KeySlot> FindStreamingKey(HANDLE hKey) {
  if (hKey == nullptr) return {};
  return FindKeySlot(hKey);
}

// The start shared by encryption and decryption (`ins` names which): the card gets the IV; the
// slot keeps only the padding type and an empty pending block.
[[nodiscard]] ULONG StartCipher(const char* name, HANDLE hKey, const BLOCKCIPHERPARAM& param, std::uint8_t ins);

// A failed family test is reported without an error tip by most of these calls.
[[nodiscard]] inline bool IsFamilyFailure(ULONG rv) { return rv == SAR_KEYINFOTYPEERR; }

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_CIPHER_CHECKS_H
