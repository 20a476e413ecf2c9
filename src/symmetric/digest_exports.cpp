// SM3 digests computed by the card, in one command or streamed, optionally starting with the Z
// value of a signer's public key and ID.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/digest_commands.h"

using namespace qvskf;

namespace {

// The only hash the card computes is SM3; identifiers without its bit are other hashes.
constexpr ULONG kSm3Bit = 0x00000001u;

// The handle's slot when it is a live digest of a registered device.
Pinned<HashSlot> FindLiveHash(HANDLE hHash) {
  Pinned<HashSlot> hash = FindHashSlot(hHash);
  // The slot must point back to the very record it was found in, which SKF_DigestInit sets up.
  // Every failure gives an empty pin, so callers need only one test and answer
  // SAR_INVALIDHANDLEERR.
  if (!hash || !hash->IsLive() || hash->device != &hash.record()) return {};
  return hash;
}

}  // namespace

// The arguments are all checked before the card is addressed, and the slot is filled only after
// the card accepts the start. A refused start therefore leaves the device's hash slot and
// `*phHash` unchanged. The record has one hash slot, so a second successful start overwrites the
// first one's entries.
extern "C" ULONG SKF_CALL SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                                         ULONG ulIDLen, HANDLE* phHash) {
  ExportTrace trace("SKF_DigestInit");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (phHash == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Two tests give two errors: 0x2 lacks the SM3 bit and is reported as unsupported here, while
  // 0x3 has it and fails the exact comparison below with SAR_INVALIDPARAMERR.
  if ((ulAlgID & kSm3Bit) == 0) return trace.Fail(SAR_NOTSUPPORTYETERR, __LINE__);
  // Key and ID count only together; with either missing the digest starts plain.
  const bool with_signer = pPubKey != nullptr && pucID != nullptr && ulIDLen != 0;
  SignerIdentity signer{pPubKey, {}};
  if (with_signer) {
    // The command carries fixed 32-byte coordinates, so no other key size can be expressed.
    if (pPubKey->BitLen != kSm2BitLen) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
    if (ulIDLen > kMaxSignerIdLength) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
    signer.id = std::span<const std::uint8_t>(pucID, ulIDLen);
  }
  if (ulAlgID != SGD_SM3) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // A null signer selects the plain start. The local `signer` may hold a null key at that point,
  // so its address is passed only when key and ID are both present.
  if (ULONG rv = SendDigestInit(*node, with_signer ? &signer : nullptr); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  node->hash.tag = kHashSlotTag;
  // This back pointer is what FindLiveHash compares, and the later calls reach the device through
  // it.
  node->hash.device = node.get();
  node->hash.alg_id = ulAlgID;
  *phHash = IssueHandle(*node, HandleKind::kHash);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                     ULONG* pulHashLen) {
  ExportTrace trace("SKF_Digest");
  if (hHash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbData == nullptr || ulDataLen == 0 || pulHashLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const Pinned<HashSlot> hash = FindLiveHash(hHash);
  if (hash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The whole message goes in one command; one that does not fit the command buffer is refused.
  if (ulDataLen > kMaxDigestMessageLength) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // The capacity is read before `*pulHashLen` is overwritten with 32. A null output buffer is a
  // size query: it returns the length and sends nothing to the card.
  if (pbHashData != nullptr && *pulHashLen < kDigestLength) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulHashLen = kDigestLength;
  if (pbHashData == nullptr) return trace.Quiet(SAR_OK);
  std::size_t received = 0;
  // The span is cut to 32 bytes whatever capacity the caller gave, so a longer answer is refused
  // instead of copied. After a failure `*pulHashLen` stays at 32.
  if (ULONG rv = SendDigest(*hash->device, {pbData, ulDataLen}, {pbHashData, kDigestLength}, &received);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  *pulHashLen = static_cast<ULONG>(received);
  return trace.Ok();
}

// Parts go straight to the card and nothing is held back here, so a part needs no block alignment.
// Parts are sent in call order, which is the order in which they are hashed.
extern "C" ULONG SKF_CALL SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  ExportTrace trace("SKF_DigestUpdate");
  if (hHash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbData == nullptr || ulDataLen == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const Pinned<HashSlot> hash = FindLiveHash(hHash);
  if (hash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // One call takes at most 32768 bytes; a longer message has to be split over several updates.
  if (ulDataLen > kMaxDataLength) return trace.Fail(SAR_INDATALENERR, __LINE__);
  if (ULONG rv = SendDigestUpdate(*hash->device, {pbData, ulDataLen}); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  return trace.Ok();
}

// A size query with a null buffer sends no command, so the stream can still be finished
// afterwards. The hash slot is not changed here, even after the digest has been returned.
extern "C" ULONG SKF_CALL SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  ExportTrace trace("SKF_DigestFinal");
  if (hHash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulHashLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const Pinned<HashSlot> hash = FindLiveHash(hHash);
  if (hash == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pHashData != nullptr && *pulHashLen < kDigestLength) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulHashLen = kDigestLength;
  if (pHashData == nullptr) return trace.Quiet(SAR_OK);
  std::size_t received = 0;
  if (ULONG rv = SendDigestFinal(*hash->device, {pHashData, kDigestLength}, &received); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  *pulHashLen = static_cast<ULONG>(received);
  return trace.Ok();
}
