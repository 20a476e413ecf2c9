/*
 * Builds the card's three SM2 signature commands, sends them, and turns the answers into an
 * EccSignature or a result code. Each function takes the same path: a CommandBuffer is obtained, a
 * FrameWriter lays the header and fields into it, Exchange runs the command and a ResponseReader
 * parses what came back. Nothing here checks pointers or the digest length; the exports do that
 * before they call.
 */
#include "ecc/signature_commands.h"

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsSignWithContainerKey = 0x74;
constexpr std::uint8_t kInsVerify = 0x76;
constexpr std::uint8_t kInsSignWithExternalKey = 0x7E;
// P1 of the container sign command: the card's selector of the signing key.
constexpr std::uint8_t kP1SignContainerKey = 0x02;
constexpr std::uint16_t kLeAny = 0x0000;
// The 4 bytes ahead of r and s in the container sign answer carry nothing the library uses.
constexpr std::size_t kSignatureAnswerLeadIn = 4;

// Reads r, then s, and stops at the first short read. That can leave r filled and s not, so
// callers parse into a local and copy it out only on success.
bool ReadSignature(ResponseReader& in, EccSignature& signature) {
  return in.Bytes(signature.r) && in.Bytes(signature.s);
}

}  // namespace

ULONG SignWithContainerKey(const ContainerScope& scope, EccFieldView digest, EccSignature& signature) {
  CommandBuffer buffer;
  // Must precede the FrameWriter, which writes into this buffer.
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsSignWithContainerKey, kP1SignContainerKey, 0x00);
  frame.BeginData().Bytes(scope.application_id).Bytes(scope.container_id).Bytes(digest).EndData().Le(kLeAny);
  Response answer;
  if (ULONG rv = scope.device->Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  EccSignature read;
  if (!(in.Skip(kSignatureAnswerLeadIn) && ReadSignature(in, read))) return TRANSPORT_ERR_LENGTH;
  signature = read;
  return SAR_OK;
}

ULONG SignWithExternalKey(DeviceNode& device, EccFieldView private_key, EccFieldView digest,
                          EccSignature& signature) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsSignWithExternalKey, 0x00, 0x00);
  // Unlike the container command, this one carries explicit lengths: key bits, key, digest size,
  // digest. The key goes through Secret, not Bytes, and must stay so.
  frame.BeginData()
      .U32(kEccBitLen)
      .Secret(private_key)
      .U32(static_cast<std::uint32_t>(digest.size()))
      .Bytes(digest)
      .EndData()
      .Le(kLeAny);
  Response answer;
  if (ULONG rv = device.Exchange(frame, answer); rv != SAR_OK) return rv;
  ResponseReader in(answer.data);
  EccSignature read;
  // No lead-in to skip here: r starts at the first byte of this answer.
  if (!ReadSignature(in, read)) return TRANSPORT_ERR_LENGTH;
  signature = read;
  return SAR_OK;
}

ULONG VerifySignature(DeviceNode& device, const ECCPUBLICKEYBLOB& key, EccFieldView digest,
                      const ECCSIGNATUREBLOB& signature) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsVerify, 0x00, 0x00);
  // The card takes key, digest size, digest, r, s in this order. No Le is written, since no answer
  // data is read.
  frame.BeginData();
  PutPublicKey(frame, key)
      .U32(static_cast<std::uint32_t>(digest.size()))
      .Bytes(digest)
      .Bytes(FieldValue(signature.r))
      .Bytes(FieldValue(signature.s))
      .EndData();
  Response answer;
  // The result of the exchange is the verdict itself; the answer's data is not looked at.
  return device.Exchange(frame, answer);
}

}  // namespace qvskf
