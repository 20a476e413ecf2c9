// The container key-pair exports: generate the signing pair, import an exchange pair, export a
// public key.
#include <cstring>

#include "device/trace.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "ecc/key_pair_commands.h"
#include "skf.h"

using namespace qvskf;

namespace {

constexpr ULONG kEnvelopeVersion = 1;

// Some hosts name the SM2 key pair 0x00020200 rather than SGD_SM2_1; both ask for the same pair.
constexpr ULONG kSm2KeyPairAlternateId = 0x00020200;

bool IsSm2KeyPairId(ULONG alg_id) { return alg_id == SGD_SM2_1 || alg_id == kSm2KeyPairAlternateId; }

}  // namespace

// Generates the signing pair on the card and returns only the public half. The algorithm ID is
// checked but not sent, and the blob is written only after the command succeeds.
extern "C" ULONG SKF_CALL SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  ExportTrace trace("SKF_GenECCKeyPair");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pBlob == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!IsSm2KeyPairId(ulAlgId)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  EccPoint public_key;
  if (ULONG rv = GenerateKeyPair(scope, public_key); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  WritePublicKeyBlob(*pBlob, public_key);
  return trace.Ok();
}

// Checks the envelope's header fields, then has ImportKeyPair send it. The private key is passed
// on still encrypted, so whether it unwraps is for the card to decide.
extern "C" ULONG SKF_CALL SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
  ExportTrace trace("SKF_ImportECCKeyPair");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pEnvelopedKeyBlob == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const ENVELOPEDKEYBLOB& blob = *pEnvelopedKeyBlob;
  if (blob.Version != kEnvelopeVersion) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // ImportKeyPair copies this ID into the command unchanged, so anything but the two ECB modes is
  // stopped here.
  if (blob.ulSymmAlgID != SGD_SM4_ECB && blob.ulSymmAlgID != SGD_SM1_ECB) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (blob.ulBits != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (blob.ECCCipherBlob.CipherLen > kEccMaxDataLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (blob.PubKey.BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = ImportKeyPair(scope, blob); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  return trace.Ok();
}

// Works in two calls: a null pbBlob gets the size, 132, without a card command, and a buffer of at
// least that size then gets the key.
extern "C" ULONG SKF_CALL SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  ExportTrace trace("SKF_ExportPublicKey");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pulBlobLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // BOOL is an integer type, so other values can arrive; they are refused, not taken to mean one
  // of the two keys.
  if (bSignFlag != TRUE && bSignFlag != FALSE) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Returns before the length is updated: a caller who passes 100 still sees 100 and learns the
  // needed size through the null-buffer query.
  if (pbBlob != nullptr && *pulBlobLen < kPublicKeyBlobSize) return trace.Quiet(SAR_BUFFER_TOO_SMALL);
  *pulBlobLen = static_cast<ULONG>(kPublicKeyBlobSize);
  if (pbBlob == nullptr) return trace.Quiet(SAR_OK);
  EccPoint public_key;
  if (ULONG rv = ReadPublicKey(scope, bSignFlag == TRUE, public_key); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  // Built in a local and copied as bytes, because pbBlob is a plain byte buffer that need not be
  // aligned for the structure.
  ECCPUBLICKEYBLOB blob;
  WritePublicKeyBlob(blob, public_key);
  std::memcpy(pbBlob, &blob, sizeof blob);
  return trace.Ok();
}
