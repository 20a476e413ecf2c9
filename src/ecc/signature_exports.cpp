// The SM2 signature exports: sign with a container's key or a caller's key, and the two verify
// exports, which send the same command and differ only in how a disconnected device is reported.
#include "device/registry.h"
#include "device/trace.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "ecc/signature_commands.h"
#include "skf.h"

using namespace qvskf;

namespace {

// The data signed or verified is the caller's 32-byte digest, forwarded unchanged.
constexpr ULONG kDigestSize = kEccValueSize;

// The length is fixed here and not taken from the caller, so each export must first refuse a null
// pointer and any length other than 32. A shorter buffer would be read past its end.
EccFieldView Digest(const BYTE* data) { return EccFieldView(data, kDigestSize); }

// Both verify exports. `quiet_when_removed`: SKF_ECCVerify returns SAR_DEVICE_REMOVED without an
// error tip, SKF_ExtECCVerify with one.
ULONG Verify(const ExportTrace& trace, DEVHANDLE hDev, const ECCPUBLICKEYBLOB* key, const BYTE* data, ULONG data_len,
             const ECCSIGNATUREBLOB* signature, bool quiet_when_removed) {
  // The order of checks decides which code a caller sees when several things are wrong: handle
  // first, then connection, then parameters. A null key on a removed device gives
  // SAR_DEVICE_REMOVED, not SAR_INVALIDPARAMERR.
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef device = FindDevice(hDev);
  if (device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!device->IsConnected()) {
    return quiet_when_removed ? trace.Quiet(SAR_DEVICE_REMOVED) : trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  }
  // Null pointers have to be refused before the next check, which reads key->BitLen.
  if (key == nullptr || data == nullptr || signature == nullptr || data_len == 0) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  // A 20-byte digest, for example, ends here and no command is sent.
  if (data_len != kDigestSize || key->BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = VerifySignature(*device, *key, Digest(data), *signature); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

}  // namespace

// Works from a container handle: ResolveOpenContainer fills the scope with the device and the two
// identifiers that SignWithContainerKey puts into the command, so no device handle is needed.
extern "C" ULONG SKF_CALL SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                          ECCSIGNATUREBLOB* pSignature) {
  ExportTrace trace("SKF_ECCSignData");
  ContainerScope scope;
  if (hContainer == nullptr || !ResolveOpenContainer(hContainer, scope)) {
    return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  }
  if (pbData == nullptr || ulDataLen == 0 || pSignature == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The digest must be exactly 32 bytes, since Digest below assumes that size; hashing the message
  // is the caller's job.
  if (ulDataLen != kDigestSize) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  EccSignature signature;
  if (ULONG rv = SignWithContainerKey(scope, Digest(pbData), signature); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Reached only after a successful exchange and parse, so the caller's blob is left as it was on
  // every failure.
  WriteSignatureBlob(*pSignature, signature.r, signature.s);
  return trace.Ok();
}

// Signs with a key passed in by the caller, so it needs only a device handle. The checks run in
// the same order as in Verify.
extern "C" ULONG SKF_CALL SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                                         ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  ExportTrace trace("SKF_ExtECCSign");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef device = FindDevice(hDev);
  if (device == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!device->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr || ulDataLen == 0) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  // Read only after the null check above. A key of another size is refused before any of it goes
  // into a command.
  if (pECCPriKeyBlob->BitLen != kEccBitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ulDataLen != kDigestSize) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  EccSignature signature;
  // FieldValue narrows the blob's 64-byte array to the field value the command carries.
  if (ULONG rv = SignWithExternalKey(*device, FieldValue(pECCPriKeyBlob->PrivateKey), Digest(pbData), signature);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  WriteSignatureBlob(*pSignature, signature.r, signature.s);
  return trace.Ok();
}

// Shares every check and the command with SKF_ExtECCVerify; a change to Verify reaches both
// exports.
extern "C" ULONG SKF_CALL SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  ExportTrace trace("SKF_ECCVerify");
  return Verify(trace, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, /*quiet_when_removed=*/true);
}

extern "C" ULONG SKF_CALL SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                           ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  ExportTrace trace("SKF_ExtECCVerify");
  return Verify(trace, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, /*quiet_when_removed=*/false);
}
