// Decryption with the device's session key. The streaming calls always hold back the last whole
// block, so that the final call can take the padding off.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "platform/secure_wipe.h"
#include "device/trace.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/cipher_checks.h"
#include "symmetric/key_commands.h"

using namespace qvskf;

namespace {

// Takes PKCS#5 padding off decrypted bytes: the last byte is the pad count; the other pad bytes
// are not examined. Only the bytes the card actually returned are looked at.
[[nodiscard]] bool UnpaddedLength(std::span<const std::uint8_t> plain, std::size_t& length) {
  if (plain.empty()) return false;
  const std::size_t pad = plain.back();
  if (pad > plain.size()) return false;
  length = plain.size() - pad;
  return true;
}

// Plaintext on its way to the caller: wiped when it is freed.
class StagingBuffer {
 public:
  explicit StagingBuffer(std::size_t size) : data_(new (std::nothrow) std::uint8_t[size]), size_(size) {}
  ~StagingBuffer() {
    if (data_) SecureWipe(data_.get(), size_);
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  explicit operator bool() const { return data_ != nullptr; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

}  // namespace

extern "C" ULONG SKF_CALL SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return StartCipher("SKF_DecryptInit", hKey, DecryptParam, kInsDecryptInit);
}

extern "C" ULONG SKF_CALL SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                      ULONG* pulDataLen) {
  ExportTrace trace("SKF_Decrypt");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (ULONG rv = CheckCipherInput(*slot, pbEncryptedData, ulEncryptedLen, pulDataLen); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  if (ulEncryptedLen % kBlockSize != 0) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // The whole input length is needed even when padding will come off.
  if (pbData != nullptr && *pulDataLen < ulEncryptedLen) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulDataLen = ulEncryptedLen;
  if (pbData == nullptr) return trace.Quiet(SAR_OK);
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  StagingBuffer plain(ulEncryptedLen);
  if (!plain) return trace.Fail(SAR_MEMORYERR, __LINE__);
  KeyDataOutput output{true, plain.span()};
  if (ULONG rv = SendKeyData(*slot->device, kInsDecrypt, slot->key_id, {pbEncryptedData, ulEncryptedLen}, {}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  const std::span<const std::uint8_t> decrypted = plain.span().first(output.received);
  std::size_t length = decrypted.size();
  if (slot->padding_type == kPaddingPkcs5 && !UnpaddedLength(decrypted, length)) {
    return trace.Fail(SAR_DECRYPTPADERR, __LINE__);
  }
  if (length != 0) std::memcpy(pbData, decrypted.data(), length);
  *pulDataLen = static_cast<ULONG>(length);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                            ULONG* pulDataLen) {
  ExportTrace trace("SKF_DecryptUpdate");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (ULONG rv = CheckCipherInput(*slot, pbEncryptedData, ulEncryptedLen, pulDataLen); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  const std::size_t held = HeldCount(slot->pending_count);
  const std::size_t total = held + ulEncryptedLen;
  const std::size_t rest = total % kBlockSize;
  const std::size_t whole = total - rest;
  if (whole < kBlockSize) {
    *pulDataLen = 0;
    if (pbData == nullptr) return trace.Quiet(SAR_OK);
    std::memcpy(slot->pending_block + held, pbEncryptedData, ulEncryptedLen);
    slot->pending_count = static_cast<std::uint8_t>(total);
    return trace.Ok();
  }
  // A stream that ends on a block boundary keeps its last block back for the final call.
  const std::size_t kept = rest != 0 ? rest : kBlockSize;
  const std::size_t deliver = rest != 0 ? whole : whole - kBlockSize;
  if (pbData != nullptr && *pulDataLen < deliver) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulDataLen = static_cast<ULONG>(deliver);
  if (pbData == nullptr) return trace.Quiet(SAR_OK);
  if (deliver == 0) {
    // Exactly one block in all: it is the one held back, and nothing goes to the card yet.
    std::memcpy(slot->pending_block + held, pbEncryptedData, ulEncryptedLen);
    slot->pending_count = static_cast<std::uint8_t>(kBlockSize);
    return trace.Ok();
  }
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  KeyDataOutput output{true, {pbData, deliver}};
  if (ULONG rv = SendKeyData(*slot->device, kInsDecryptUpdate, slot->key_id, {slot->pending_block, held},
                             {pbEncryptedData, deliver - held}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  KeepPending(slot->pending_block, slot->pending_count, pbEncryptedData + ulEncryptedLen, kept);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  ExportTrace trace("SKF_DecryptFinal");
  const Pinned<KeySlot> slot = FindStreamingKey(hKey);
  if (slot == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulDecryptedDataLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = CheckCipherKey(*slot); rv != SAR_OK) {
    return IsFamilyFailure(rv) ? trace.Quiet(rv) : trace.Fail(rv, __LINE__);
  }
  // The last block of the stream must be the one held back.
  if (slot->pending_count != kBlockSize) return trace.Fail(SAR_DECRYPTPADERR, __LINE__);
  const ULONG capacity = *pulDecryptedDataLen;
  *pulDecryptedDataLen = kBlockSize;
  if (pbDecryptedData == nullptr) return trace.Quiet(SAR_OK);
  if (slot->device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  std::uint8_t work[kBlockSize] = {};
  KeyDataOutput output{true, {work, kBlockSize}};
  const ULONG rv = SendKeyData(*slot->device, kInsDecryptFinal, slot->key_id, {slot->pending_block, kBlockSize}, {},
                               output);
  if (rv != SAR_OK) return trace.Fail(rv, __LINE__);
  const std::span<const std::uint8_t> decrypted(work, output.received);
  std::size_t length = decrypted.size();
  ULONG result = SAR_OK;
  if (slot->padding_type == kPaddingPkcs5 && !UnpaddedLength(decrypted, length)) {
    result = SAR_DECRYPTPADERR;
  } else if (capacity < length) {
    result = SAR_BUFFER_TOO_SMALL;
  } else {
    if (length != 0) std::memcpy(pbDecryptedData, work, length);
    *pulDecryptedDataLen = static_cast<ULONG>(length);
  }
  SecureWipeObject(work);
  return trace.Finish(result, __LINE__);
}
