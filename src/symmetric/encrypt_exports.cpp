// Encryption with the device's session key: the start with the caller's IV, the one-shot call,
// and the streaming calls that hold back what does not yet make a whole block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/registry.h"
#include "platform/secure_wipe.h"
#include "device/trace.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/cipher_checks.h"
#include "symmetric/key_commands.h"

using namespace qvskf;

namespace qvskf {

// The start shared by encryption and decryption: the card gets the IV; the slot keeps only the
// padding type and an empty pending block. Nothing records which of the two was started.
ULONG StartCipher(const char* name, HANDLE hKey, const BLOCKCIPHERPARAM& param, std::uint8_t ins) {
  ExportTrace trace(name);
  // A null handle is refused before the registry is searched for it.
  if (hKey == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<KeySlot> slot = FindKeySlot(hKey);
  // The start also demands a live slot that has a device. The calls after it go through
  // FindStreamingKey, which leaves the tag unexamined.
  if (slot == nullptr || !slot->IsLive() || slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The IV length comes from the caller, so it is bounded before SendKeyStart is given the IV.
  if (param.IVLen > MAX_IV_LEN) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The padding type tested here is the caller's, not the slot's: the slot still holds what an
  // earlier start recorded.
  if (!IsKnownPadding(param.PaddingType)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!PassesFamilyTest(slot->alg_id)) return trace.Quiet(SAR_KEYINFOTYPEERR);
  if (!PassesCipherModeTest(slot->alg_id)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = SendKeyStart(*slot->device, ins, slot->key_id, slot->alg_id, param); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The slot changes only after the card has accepted the start, so a refused one leaves the
  // earlier padding type and pending bytes in place. Resetting the count keeps leftovers of an
  // earlier stream out of the new one.
  slot->padding_type = param.PaddingType;
  std::memset(slot->pending_block, 0, sizeof slot->pending_block);
  slot->pending_count = 0;
  return trace.Ok();
}

}  // namespace qvskf

extern "C" ULONG SKF_CALL SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return StartCipher("SKF_EncryptInit", hKey, EncryptParam, kInsEncryptInit);
}

// Encrypts a whole message in one command, with the padding type the last start recorded. The
// pending block is neither read nor changed. A null output buffer makes the call a length query
// that never reaches the card.
extern "C" ULONG SKF_CALL SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                      ULONG* pulEncryptedLen) {
  ExportTrace trace("SKF_Encrypt");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (ULONG rv = CheckCipherInput(*slot, pbData, ulDataLen, pulEncryptedLen); rv != SAR_OK) {
    return IsFamilyFailure(rv) ? trace.Quiet(rv) : trace.Fail(rv, __LINE__);
  }
  const bool padded = slot->padding_type == kPaddingPkcs5;
  if (!padded && ulDataLen % kBlockSize != 0) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // A message that already ends on a block boundary gains a full block: 20 bytes take 12 of
  // padding and need 32, while 32 bytes take 16 and need 48.
  const std::size_t pad = padded ? PadCount(ulDataLen) : 0;
  const ULONG required = static_cast<ULONG>(ulDataLen + pad);
  if (pbEncryptedData != nullptr && *pulEncryptedLen < required) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulEncryptedLen = required;
  if (pbEncryptedData == nullptr) return trace.Quiet(SAR_OK);
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The whole array is filled with the pad count, but only its first pad bytes are sent. Without
  // padding that span is empty.
  std::uint8_t pad_bytes[kBlockSize];
  std::memset(pad_bytes, static_cast<int>(pad), sizeof pad_bytes);
  KeyDataOutput output{true, {pbEncryptedData, required}};
  if (ULONG rv = SendKeyData(*slot->device, kInsEncrypt, slot->key_id, {pbData, ulDataLen}, {pad_bytes, pad}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                            ULONG* pulEncryptedLen) {
  ExportTrace trace("SKF_EncryptUpdate");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (ULONG rv = CheckCipherInput(*slot, pbData, ulDataLen, pulEncryptedLen); rv != SAR_OK) {
    return IsFamilyFailure(rv) ? trace.Quiet(rv) : trace.Fail(rv, __LINE__);
  }
  // With 5 bytes held and 30 new ones, total is 35, whole is 32 and rest is 3: the card gets the 5
  // held bytes and 27 of the input, and the last 3 wait.
  const std::size_t held = HeldCount(slot->pending_count);
  const std::size_t total = held + ulDataLen;
  const std::size_t rest = total % kBlockSize;
  const std::size_t whole = total - rest;
  if (whole < kBlockSize) {
    // Not yet a whole block: everything waits in the pending block.
    *pulEncryptedLen = 0;
    if (pbEncryptedData == nullptr) return trace.Quiet(SAR_OK);
    // Here total is at most 15, so the copy stays inside the pending block.
    std::memcpy(slot->pending_block + held, pbData, ulDataLen);
    slot->pending_count = static_cast<std::uint8_t>(total);
    return trace.Ok();
  }
  if (pbEncryptedData != nullptr && *pulEncryptedLen < whole) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulEncryptedLen = static_cast<ULONG>(whole);
  // A length query returns before the slot is touched, so the caller can repeat the call with the
  // same input.
  if (pbEncryptedData == nullptr) return trace.Quiet(SAR_OK);
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  KeyDataOutput output{true, {pbEncryptedData, whole}};
  // whole is at least one block and held at most one, so whole - held cannot wrap.
  if (ULONG rv = SendKeyData(*slot->device, kInsEncryptUpdate, slot->key_id, {slot->pending_block, held},
                             {pbData, whole - held}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The held bytes all went out with the whole blocks, so the rest lies entirely in this input and
  // can be copied from its end. After a failed command this is not reached, and the pending bytes
  // stay as they were.
  KeepPending(slot->pending_block, slot->pending_count, pbData + ulDataLen, rest);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  ExportTrace trace("SKF_EncryptFinal");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulEncryptedDataLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = CheckCipherKey(*slot); rv != SAR_OK) {
    return IsFamilyFailure(rv) ? trace.Quiet(rv) : trace.Fail(rv, __LINE__);
  }
  const std::size_t held = HeldCount(slot->pending_count);
  if (slot->padding_type == kPaddingNone) {
    // Without padding, leftover bytes can never become a block, so the total length of the stream
    // must be a multiple of 16.
    if (held != 0) return trace.Fail(SAR_INDATALENERR, __LINE__);
    *pulEncryptedDataLen = 0;
    if (pbEncryptedData == nullptr) return trace.Quiet(SAR_OK);
    if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
    WriteLogLine("PaddingType != PKCS5PADDING_TYPE");
    // Nothing is left to encrypt: the card is only told that the stream ends.
    KeyDataOutput output{true, {pbEncryptedData, std::size_t{0}}};
    if (ULONG rv = SendKeyData(*slot->device, kInsEncryptFinal, slot->key_id, {}, {}, output); rv != SAR_OK) {
      return trace.Fail(rv, __LINE__);
    }
    return trace.Ok();
  }
  // CheckCipherKey let only two padding types through, so this is PKCS#5, whose final output is
  // exactly one block even when nothing is held.
  if (pbEncryptedData != nullptr && *pulEncryptedDataLen < kBlockSize) {
    return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  }
  *pulEncryptedDataLen = kBlockSize;
  if (pbEncryptedData == nullptr) return trace.Quiet(SAR_OK);
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  WriteLogLine("PaddingType == PKCS5PADDING_TYPE");
  // The padded block goes into the pending block once the card has taken it; the count stays, so
  // a second final sends the same block again. A refused final leaves the slot as it was.
  std::uint8_t last[kBlockSize];
  std::memcpy(last, slot->pending_block, held);
  // Holding 5 bytes adds 11 bytes of value 11; holding none gives a block of sixteen 16s.
  // HeldCount caps held at the block size, so the subtraction cannot wrap.
  std::memset(last + held, static_cast<int>(kBlockSize - held), kBlockSize - held);
  KeyDataOutput output{true, {pbEncryptedData, kBlockSize}};
  const ULONG rv = SendKeyData(*slot->device, kInsEncryptFinal, slot->key_id, {last, kBlockSize}, {}, output);
  if (rv == SAR_OK) std::memcpy(slot->pending_block, last, kBlockSize);
  // The local copy holds plaintext, so it is wiped whether or not the command succeeded; the
  // result is reported only afterwards.
  SecureWipeObject(last);
  return trace.Finish(rv, __LINE__);
}
