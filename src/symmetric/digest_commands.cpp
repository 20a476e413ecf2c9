/*
 * Builds the card commands of a digest, sends each through the node's exchange and copies the
 * returned digest out. No running hash is kept here, so start, updates and final must reach the
 * card in that order. Each call makes its own command buffer, and a failed allocation returns
 * SAR_MEMORYERR before anything is sent. The one-shot and final commands share one copy step,
 * which bounds the answer by the caller's span.
 */
#include "symmetric/digest_commands.h"

#include <cstring>

#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsDigestInit = 0xB4;
constexpr std::uint8_t kInsDigest = 0xB6;
constexpr std::uint8_t kInsDigestUpdate = 0xB8;
constexpr std::uint8_t kInsDigestFinal = 0xBA;
constexpr std::uint8_t kP2DigestInit = 0x01;
constexpr std::uint16_t kAnyAnswerLength = 0x0000;
// The 256-bit coordinates sit in the last 32 bytes of the blob's 64-byte fields.
constexpr std::size_t kCoordinateOffset = sizeof(ECCPUBLICKEYBLOB::XCoordinate) - kSm2CoordinateSize;

// An answer shorter than `out` is accepted and reported at its real length. `*received` is written
// only on success, so callers must not read it after an error.
ULONG CopyDigest(const Response& answer, std::span<std::uint8_t> out, std::size_t* received) {
  if (answer.data.size() > out.size()) return SAR_BUFFER_TOO_SMALL;
  if (!answer.data.empty()) std::memcpy(out.data(), answer.data.data(), answer.data.size());
  *received = answer.data.size();
  return SAR_OK;
}

}  // namespace

ULONG SendDigestInit(DeviceNode& node, const SignerIdentity* signer) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDigestInit, 0x00, kP2DigestInit);
  if (signer == nullptr) {
    frame.EmptyLe();
  } else {
    // With a 16-byte ID the data is 4 + 32 + 32 + 4 + 16 = 88 bytes. The ID length must already be
    // within kMaxSignerIdLength; SKF_DigestInit checks that, not this function.
    frame.BeginData()
        .U32(kSm2BitLen)
        .Bytes(signer->public_key->XCoordinate + kCoordinateOffset, kSm2CoordinateSize)
        .Bytes(signer->public_key->YCoordinate + kCoordinateOffset, kSm2CoordinateSize)
        .U32(static_cast<std::uint32_t>(signer->id.size()))
        .Bytes(signer->id)
        .EndData();
  }
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG SendDigest(DeviceNode& node, std::span<const std::uint8_t> message, std::span<std::uint8_t> out,
                 std::size_t* received) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDigest, 0x00, 0x00);
  frame.Data(message).Le(kAnyAnswerLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  return CopyDigest(answer, out, received);
}

ULONG SendDigestUpdate(DeviceNode& node, std::span<const std::uint8_t> part) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDigestUpdate, 0x00, 0x00);
  // No Le is added, because an update returns only a status.
  frame.Data(part);
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG SendDigestFinal(DeviceNode& node, std::span<std::uint8_t> out, std::size_t* received) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDigestFinal, 0x00, 0x00);
  frame.BeginData().EndData().Le(kAnyAnswerLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  return CopyDigest(answer, out, received);
}

}  // namespace qvskf
