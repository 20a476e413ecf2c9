/*
 * Packs requests for the fingerprint module into a 16-byte buffer, and checks and unpacks its
 * answers. Both directions share one layout, so the builder and the checker compute the two check
 * bytes through the same helpers. An answer goes through CheckFingerResponse before
 * FingerResponseData, because the latter looks at lengths alone.
 */
#include "fingerprint/finger_packet.h"

#include <algorithm>

namespace qvskf {

namespace {

constexpr std::size_t kParameterAt = 2;
constexpr std::size_t kLengthAt = 4;

// Needs at + 1 inside the span; both callers first make sure that a whole header is there.
std::uint16_t BigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

// The check byte itself is left out, so the result is the same before and after it is written.
std::uint8_t FingerHeaderCheck(std::span<const std::uint8_t> packet) {
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < kFingerHeaderCheckAt && i < packet.size(); ++i) check ^= packet[i];
  return check;
}

std::uint8_t FingerSumCheck(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(~sum);
}

// Deleting finger 5 gives 3A 32 00 01 00 01, header check 08, data 05, sum check 84: nine bytes in
// all.
FingerPacket BuildFingerPacket(std::uint8_t command, std::uint16_t parameter, std::span<const std::uint8_t> data) {
  FingerPacket packet;
  if (data.size() > kFingerMaxData) return packet;
  std::uint8_t* p = packet.bytes.data();
  p[0] = kFingerRequestLead;
  p[1] = command;
  p[kParameterAt] = static_cast<std::uint8_t>(parameter >> 8);
  p[kParameterAt + 1] = static_cast<std::uint8_t>(parameter);
  p[kLengthAt] = static_cast<std::uint8_t>(data.size() >> 8);
  p[kLengthAt + 1] = static_cast<std::uint8_t>(data.size());
  p[kFingerHeaderCheckAt] = FingerHeaderCheck(packet.bytes);
  std::copy(data.begin(), data.end(), p + kFingerHeaderSize);
  const std::size_t sum_at = kFingerHeaderSize + data.size();
  // The sum also covers the header check byte, so that byte must already be in place.
  p[sum_at] = FingerSumCheck({p, sum_at});
  packet.length = sum_at + 1;
  return packet;
}

std::uint16_t CheckFingerResponse(std::span<const std::uint8_t> received, std::uint8_t expected_command) {
  if (received.empty() || received[0] != kFingerResponseLead) return kFingerBadLead;
  if (received.size() < 2 || received[1] != expected_command) return kFingerBadCommand;
  if (received.size() < kFingerHeaderSize || received[kFingerHeaderCheckAt] != FingerHeaderCheck(received)) {
    return kFingerBadHeaderCheck;
  }
  // A data length of 2 puts the sum check at index 9, so ten bytes must have arrived.
  const std::size_t sum_at = kFingerHeaderSize + BigEndian16(received, kLengthAt);
  // A data length that reaches past what arrived is refused, never read.
  if (sum_at >= received.size()) return kFingerBadSumCheck;
  if (received[sum_at] != FingerSumCheck(received.first(sum_at))) return kFingerBadSumCheck;
  return BigEndian16(received, kParameterAt);
}

std::span<const std::uint8_t> FingerResponseData(std::span<const std::uint8_t> received) {
  if (received.size() < kFingerHeaderSize) return {};
  const std::size_t length = BigEndian16(received, kLengthAt);
  if (kFingerHeaderSize + length > received.size()) return {};
  return received.subspan(kFingerHeaderSize, length);
}

}  // namespace qvskf
