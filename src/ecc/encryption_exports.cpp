// The SM2 encryption exports: export a new session key under a caller's public key, encrypt
// under a caller's public key, decrypt with a caller's private key or a container's key.
#include <cstring>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "ecc/encryption_commands.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/key_slot.h"

using namespace qvskf;

namespace {

constexpr ULONG kKeySelectorLast = 1;  // 0 and 1 name the container's two key pairs

// Steps shared by both decrypt exports once the key and the ciphertext are checked: the size
// query, the capacity test, then the command.
template <typename Decrypt>
ULONG FinishDecrypt(const ExportTrace& trace, const ECCCIPHERBLOB& cipher, BYTE* pbPlainText, ULONG* pulPlainTextLen,
                    Decrypt decrypt) {
  const ULONG cipher_len = cipher.CipherLen;
  // A null buffer is a size query. SM2 plaintext is as long as C2, so a CipherLen of 48 is
  // answered with 48 and the card is not asked.
  if (pbPlainText == nullptr) {
    *pulPlainTextLen = cipher_len;
    return trace.Quiet(SAR_OK);
  }
  // Tested against the ciphertext length before the command is sent: a capacity of 32 with a
  // CipherLen of 48 fails here, and *pulPlainTextLen keeps its 32.
  if (*pulPlainTextLen < cipher_len) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  // ReadPlaintext tests the length the card answers against this capacity again and sets
  // out.length only on success, so a failed decryption leaves *pulPlainTextLen unchanged.
  PlaintextOut out{pbPlainText, *pulPlainTextLen, 0};
  if (ULONG rv = decrypt(out); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  *pulPlainTextLen = out.length;
  return trace.Ok();
}

// CipherLen decides how many bytes are read from the blob's cipher array onwards, so both decrypt
// exports test it before a command is built. Values from 1 to 32672 pass.
bool CipherLenInRange(const ECCCIPHERBLOB& cipher) {
  return cipher.CipherLen != 0 && cipher.CipherLen <= kEccMaxDataLen;
}

}  // namespace

// Has the card create a session key and return it wrapped, then points the key slot at the copy
// the card keeps. The caller's blob needs room for 180 bytes: the 164-byte fixed part and 16
// cipher bytes, which run past the declared array.
extern "C" ULONG SKF_CALL SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                                  ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
  ExportTrace trace("SKF_ECCExportSessionKey");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (!PassesFamilyTest(ulAlgId)) return trace.Fail(SAR_KEYINFOTYPEERR, __LINE__);
  if (pPubKey->BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The fixed part and the first cipher byte are cleared before the card is asked, so a failed
  // export leaves no stale key material in the caller's blob.
  std::memset(pData, 0, sizeof *pData);
  ExportedSessionKey key;
  // A failure returns before the key slot is filled, so the slot still names the earlier key and
  // no handle is issued.
  if (ULONG rv = ExportSessionKey(scope, ulAlgId, *pPubKey, key); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  PutFieldValue(pData->XCoordinate, key.c1.x);
  PutFieldValue(pData->YCoordinate, key.c1.y);
  std::memcpy(pData->HASH, key.hash.data(), key.hash.size());
  // ExportSessionKey keeps exactly 16 cipher bytes, so the length is that constant and not a
  // number read from the answer.
  pData->CipherLen = static_cast<ULONG>(kWrappedSessionKeySize);
  std::memcpy(CipherBytes(*pData), key.cipher, kWrappedSessionKeySize);
  // The new key overwrites the device's key slot; the card keeps the earlier key.
  FillKeySlot(*scope.device, key.key_id, ulAlgId);
  *phSessionKey = IssueHandle(*scope.device, HandleKind::kKey);
  return trace.Ok();
}

// Encrypts under a key the caller supplies, so it needs a connected device but no open container.
// pCipherText must have room for 164 + ulPlainTextLen bytes, for example 180 for a 16-byte
// plaintext. It is written only after the whole answer has parsed.
extern "C" ULONG SKF_CALL SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                            ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
  ExportTrace trace("SKF_ExtECCEncrypt");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef device = FindDevice(hDev);
  if (device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // A handle can still lead to a record whose device is no longer connected, and that case gets
  // its own code, apart from an unknown handle.
  if (!device->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || ulPlainTextLen == 0 || pCipherText == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (pECCPubKeyBlob->BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Too much plaintext is a data length error, whereas an empty plaintext was already refused
  // above as a parameter error.
  if (ulPlainTextLen > kEccMaxDataLen) return trace.Fail(SAR_INDATALENERR, __LINE__);
  if (ULONG rv = EncryptWithPublicKey(*device, *pECCPubKeyBlob, std::span<const std::uint8_t>(pbPlainText, ulPlainTextLen),
                                      *pCipherText);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Decrypts with a private key that travels in the command itself, so no container is involved. The
// key and ciphertext are checked ahead of FinishDecrypt, so even a size query needs a connected
// device and a valid key blob.
extern "C" ULONG SKF_CALL SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                            ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  ExportTrace trace("SKF_ExtECCDecrypt");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef device = FindDevice(hDev);
  if (device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!device->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (pECCPriKeyBlob->BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!CipherLenInRange(*pCipherText)) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // A view of bytes 32 to 63 of the caller's key field, not a copy. The lambda below captures it
  // by reference, which holds because FinishDecrypt runs the lambda before it returns.
  const EccFieldView private_key = FieldValue(pECCPriKeyBlob->PrivateKey);
  return FinishDecrypt(trace, *pCipherText, pbPlainText, pulPlainTextLen, [&](PlaintextOut& out) {
    return DecryptWithPrivateKey(*device, private_key, *pCipherText, out);
  });
}

// Decrypts with a key held in the container: the command carries the container's IDs and a
// selector but no key.
extern "C" ULONG SKF_CALL SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB* pCipherText,
                                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  ExportTrace trace("SKF_ECCPrvKeyDecrypt");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (ulKeySpec > kKeySelectorLast) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (pCipherText == nullptr || pulPlainTextLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!CipherLenInRange(*pCipherText)) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // The range test above makes this narrowing lossless; without it, a ulKeySpec of 256 would
  // become selector 0.
  const auto key_selector = static_cast<std::uint8_t>(ulKeySpec);
  return FinishDecrypt(trace, *pCipherText, pbPlainText, pulPlainTextLen, [&](PlaintextOut& out) {
    return DecryptWithContainerKey(scope, key_selector, *pCipherText, out);
  });
}
