// The card commands of an SM3 digest: start (plain, or with the signer's public key and ID so the
// card begins with their Z value), one-shot, update and final.
#ifndef QVSKF_SYMMETRIC_DIGEST_COMMANDS_H
#define QVSKF_SYMMETRIC_DIGEST_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/command_buffer.h"
#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kDigestLength = 32;
inline constexpr std::size_t kSm2CoordinateSize = 32;
inline constexpr ULONG kSm2BitLen = 256;

// Framing around a one-shot message: tag, length, APDU header, Lc, Le.
inline constexpr std::size_t kDigestFraming = 3 + 4 + 3 + 2;
// The longest message one command buffer holds.
inline constexpr std::size_t kMaxDigestMessageLength = kCommandBufferSize - kDigestFraming;
// Framing and fixed data around the signer's ID: tag, length, header, Lc, bit length, X, Y, ID length.
inline constexpr std::size_t kDigestInitFraming = 3 + 4 + 3 + 4 + 2 * kSm2CoordinateSize + 4;
// The longest signer ID one command buffer holds.
inline constexpr std::size_t kMaxSignerIdLength = kCommandBufferSize - kDigestInitFraming;

// The signer's key and ID for a digest that starts with their Z value.
struct SignerIdentity {
  const ECCPUBLICKEYBLOB* public_key;
  std::span<const std::uint8_t> id;
};

// Digest init; without a signer the command carries no data.
[[nodiscard]] ULONG SendDigestInit(DeviceNode& node, const SignerIdentity* signer);
// Digest (one-shot) and Digest final: the card's digest goes to out when it fits (else
// SAR_BUFFER_TOO_SMALL, nothing copied); *received is its length.
[[nodiscard]] ULONG SendDigest(DeviceNode& node, std::span<const std::uint8_t> message, std::span<std::uint8_t> out,
                               std::size_t* received);
[[nodiscard]] ULONG SendDigestFinal(DeviceNode& node, std::span<std::uint8_t> out, std::size_t* received);
[[nodiscard]] ULONG SendDigestUpdate(DeviceNode& node, std::span<const std::uint8_t> part);

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_DIGEST_COMMANDS_H
