/*
 * Builds the three card commands of a key agreement and reads their answers. Each function writes
 * one frame into its own command buffer, exchanges it on the device, and parses the answer into a
 * local that reaches the caller only once it has been read in full. An initiator runs two steps:
 * the agreement ID returned by GenerateAgreementData must be handed to GenerateAgreementKey. A
 * responder needs one, GenerateAgreementDataAndKey. Nothing is kept here between calls.
 */
#include "ecc/agreement_commands.h"

#include <cstring>

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsGenerateAgreementData = 0x82;
constexpr std::uint8_t kInsGenerateAgreementDataAndKey = 0x84;
constexpr std::uint8_t kInsGenerateAgreementKey = 0x86;
constexpr std::uint16_t kLeAny = 0x0000;
// The 4 bytes ahead of the temporary key in the answers carry nothing the library uses.
constexpr std::size_t kAgreementAnswerLeadIn = 4;
// The key ID is the last two of the four bytes that end the key answers.
constexpr std::size_t kKeyIdLeadIn = 2;

// The length goes ahead of the bytes as a 32-bit field, so a 16-byte ID takes 20 bytes in the
// frame. It is written as given; the caller keeps it within the limit.
FrameWriter& PutId(FrameWriter& frame, std::span<const std::uint8_t> id) {
  return frame.U32(static_cast<std::uint32_t>(id.size())).Bytes(id);
}

// The long-term key precedes the temporary one in both commands that carry a peer.
FrameWriter& PutPeerKeys(FrameWriter& frame, const AgreementPeer& peer) {
  PutPublicKey(frame, peer.public_key);
  return PutPublicKey(frame, peer.temporary_key);
}

}  // namespace

ULONG GenerateAgreementData(const ContainerScope& scope, ULONG alg_id, std::span<const std::uint8_t> id,
                            AgreementData& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGenerateAgreementData, 0x00, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id).U32(alg_id);
  PutId(frame, id).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  AgreementData read;
  // The reads run in order and stop at the first that fails, so a short answer leaves `out`
  // untouched.
  if (!(in.Skip(kAgreementAnswerLeadIn) && ReadPoint(in, read.temporary_key) &&
        in.Bytes(read.agreement_id, kAgreementIdSize))) {
    return TRANSPORT_ERR_LENGTH;
  }
  out = read;
  return SAR_OK;
}

ULONG GenerateAgreementDataAndKey(const ContainerScope& scope, ULONG alg_id, const AgreementPeer& initiator,
                                  std::span<const std::uint8_t> own_id, AgreementDataAndKey& out) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGenerateAgreementDataAndKey, 0x00, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id).U32(alg_id);
  // The initiator's ID comes before the responder's own.
  PutPeerKeys(frame, initiator);
  PutId(frame, initiator.id);
  PutId(frame, own_id).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  AgreementDataAndKey read;
  // Four bytes follow the point: the first two are skipped, the last two are the key ID.
  if (!(in.Skip(kAgreementAnswerLeadIn) && ReadPoint(in, read.temporary_key) && in.Skip(kKeyIdLeadIn) &&
        in.Bytes(read.key_id, kKeyIdSize))) {
    return TRANSPORT_ERR_LENGTH;
  }
  out = read;
  return SAR_OK;
}

// Both array parameters are really pointers, so the caller must provide the full sizes, and the
// copies use the constants, not sizeof.
ULONG GenerateAgreementKey(DeviceNode& device, const std::uint8_t agreement_id[kAgreementIdSize],
                           const AgreementPeer& responder, std::uint8_t key_id[kKeyIdSize]) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  std::uint8_t scope[kKeyScopeSize];
  // The scope comes from the device record, which is why no ContainerScope is passed in.
  WriteKeyScope(device, scope);
  FrameWriter frame(buffer, kClaProprietary, kInsGenerateAgreementKey, 0x00, 0x00);
  frame.BeginData().Bytes(scope, sizeof scope).Bytes(agreement_id, kAgreementIdSize);
  PutPeerKeys(frame, responder);
  PutId(frame, responder.id).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = device.Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  std::uint8_t read[kKeyIdSize];
  // This answer has no temporary key: bytes 0 and 1 are skipped and the key ID starts at byte 2.
  if (!(in.Skip(kKeyIdLeadIn) && in.Bytes(read, kKeyIdSize))) return TRANSPORT_ERR_LENGTH;
  std::memcpy(key_id, read, kKeyIdSize);
  return SAR_OK;
}

}  // namespace qvskf
