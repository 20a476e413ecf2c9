// The SM2 key-agreement exports: the initiator's agreement data and key, the responder's
// agreement data and key. Keys made here fill the device's key slot; the card keeps any earlier
// key.
#include <cstring>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "ecc/agreement_commands.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/key_slot.h"

using namespace qvskf;

namespace {

// A length equal to kMaxAgreementUserIdLen passes; one byte more is refused. Zero passes here too,
// so the exports test for an empty ID separately.
bool IdLengthTooLong(ULONG length) { return length > kMaxAgreementUserIdLen; }

// The view borrows the caller's buffer without copying it, so the buffer has to stay valid until
// the call that takes the view has returned.
std::span<const std::uint8_t> IdBytes(const BYTE* id, ULONG length) { return {id, length}; }

}  // namespace

// Runs the initiator's first step: the caller gets a temporary public key to send on, while the
// agreement ID stays in the device's agreement slot. SKF_GenerateKeyWithECC later finds that slot
// through the handle returned here. No output is written until the command has succeeded.
extern "C" ULONG SKF_CALL SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                           ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                           ULONG ulIDLen, HANDLE* phAgreementHandle) {
  ExportTrace trace("SKF_GenerateAgreementDataWithECC");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pTempECCPubKeyBlob == nullptr || pbID == nullptr || ulIDLen == 0 || phAgreementHandle == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  // Unlike the other session-key routes, a failed family test here is a parameter error.
  if (!PassesFamilyTest(ulAlgId)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (IdLengthTooLong(ulIDLen)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  AgreementData data;
  if (ULONG rv = GenerateAgreementData(scope, ulAlgId, IdBytes(pbID, ulIDLen), data); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  WritePublicKeyBlob(*pTempECCPubKeyBlob, data.temporary_key);
  AgreementSlot& slot = scope.device->slots.agreement;
  // There is one agreement slot per device, so a second call replaces the first one's ID and
  // algorithm.
  slot = AgreementSlot{};
  // SKF_GenerateKeyWithECC compares this pointer with the record that owns the slot and refuses
  // the handle if they differ.
  slot.device = scope.device.get();
  std::memcpy(slot.agreement_id, data.agreement_id, kAgreementIdSize);
  // Kept because the later key call has no algorithm parameter and reads it from the slot.
  slot.alg_id = ulAlgId;
  *phAgreementHandle = IssueHandle(*scope.device, HandleKind::kAgreement);
  return trace.Ok();
}

// Does the responder's half in one call: GenerateAgreementDataAndKey yields both the temporary key
// to send back and the ID of the agreed key. No agreement slot is used, and the handle issued is
// already a key handle.
extern "C" ULONG SKF_CALL SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  ExportTrace trace("SKF_GenerateAgreementDataAndKeyWithECC");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
      pbID == nullptr || pbSponsorID == nullptr || phKeyHandle == nullptr || ulIDLen == 0 || ulSponsorIDLen == 0) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (!PassesFamilyTest(ulAlgId)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Only the two input blobs are tested; pTempECCPubKeyBlob is output, and WritePublicKeyBlob sets
  // its BitLen.
  if (pSponsorECCPubKeyBlob->BitLen != kEccBitLen || pSponsorTempECCPubKeyBlob->BitLen != kEccBitLen) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (IdLengthTooLong(ulIDLen) || IdLengthTooLong(ulSponsorIDLen)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The sponsor's ID belongs with the sponsor's keys, and the caller's own pbID is passed
  // separately. SM2 hashes each party's ID with that party's public key, so exchanging the two
  // would give a key that differs from the initiator's.
  const AgreementPeer initiator{*pSponsorECCPubKeyBlob, *pSponsorTempECCPubKeyBlob, IdBytes(pbSponsorID, ulSponsorIDLen)};
  AgreementDataAndKey data;
  if (ULONG rv = GenerateAgreementDataAndKey(scope, ulAlgId, initiator, IdBytes(pbID, ulIDLen), data); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  WritePublicKeyBlob(*pTempECCPubKeyBlob, data.temporary_key);
  FillKeySlot(*scope.device, data.key_id, ulAlgId);
  *phKeyHandle = IssueHandle(*scope.device, HandleKind::kKey);
  return trace.Ok();
}

// Completes what SKF_GenerateAgreementDataWithECC began: the agreement ID and algorithm come from
// the slot, the responder's two public keys and ID from the caller. On success the agreed key
// takes over the device's key slot.
extern "C" ULONG SKF_CALL SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                 ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                 HANDLE* phKeyHandle) {
  ExportTrace trace("SKF_GenerateKeyWithECC");
  if (hAgreementHandle == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<AgreementSlot> agreement = FindAgreementSlot(hAgreementHandle);
  if (!agreement) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The slot carries no tag: an agreement is pending while its device still has the container
  // open. A slot never filled (or cleared with the container) names no device.
  DeviceNode* device = agreement->device;
  // The comparison has to come first: the short circuit keeps an unfilled slot's pointer from
  // being dereferenced by the container test.
  if (device != &agreement.record() || !device->slots.container.IsOpen()) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  // Arguments are tested after the handle, so a bad handle is reported as such even when pointers
  // are null as well.
  if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || ulIDLen == 0 ||
      phKeyHandle == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (pECCPubKeyBlob->BitLen != kEccBitLen || pTempECCPubKeyBlob->BitLen != kEccBitLen) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (IdLengthTooLong(ulIDLen)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const AgreementPeer responder{*pECCPubKeyBlob, *pTempECCPubKeyBlob, IdBytes(pbID, ulIDLen)};
  std::uint8_t key_id[kKeyIdSize];
  if (ULONG rv = GenerateAgreementKey(*device, agreement->agreement_id, responder, key_id); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The identifier comes from the agreement; the agreement slot stays as it is.
  FillKeySlot(*device, key_id, agreement->alg_id);
  *phKeyHandle = IssueHandle(*device, HandleKind::kKey);
  return trace.Ok();
}
