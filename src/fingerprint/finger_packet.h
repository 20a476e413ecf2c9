// The fingerprint module's packet: lead, command, 16-bit parameter (a status in answers), 16-bit
// data length, header check, data, sum check. Numbers are big-endian.
#ifndef QVSKF_FINGERPRINT_FINGER_PACKET_H
#define QVSKF_FINGERPRINT_FINGER_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qvskf {

inline constexpr std::uint8_t kFingerRequestLead = 0x3A;   // ':'
inline constexpr std::uint8_t kFingerResponseLead = 0x3B;  // ';'

inline constexpr std::uint8_t kFingerEnrolStep = 0x31;
inline constexpr std::uint8_t kFingerDelete = 0x32;
inline constexpr std::uint8_t kFingerDeleteAll = 0x33;
inline constexpr std::uint8_t kFingerVerify = 0x34;

// Lead, command, parameter, data length and header check come before the data.
inline constexpr std::size_t kFingerHeaderSize = 7;
inline constexpr std::size_t kFingerHeaderCheckAt = 6;
// Room for the longest packet either way (the 10-byte enrolment answer).
inline constexpr std::size_t kFingerPacketRoom = 16;
inline constexpr std::size_t kFingerMaxData = kFingerPacketRoom - kFingerHeaderSize - 1;

// The 16-bit results of CheckFingerResponse for a malformed answer.
inline constexpr std::uint16_t kFingerBadLead = 0x8F00;
inline constexpr std::uint16_t kFingerBadHeaderCheck = 0x8F01;
inline constexpr std::uint16_t kFingerBadSumCheck = 0x8F02;
inline constexpr std::uint16_t kFingerBadCommand = 0x8F03;

struct FingerPacket {
  std::array<std::uint8_t, kFingerPacketRoom> bytes{};
  std::size_t length = 0;  // 0: the packet could not be built

  [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// XOR of the first six bytes.
[[nodiscard]] std::uint8_t FingerHeaderCheck(std::span<const std::uint8_t> packet);
// Bitwise NOT of the 8-bit sum of the bytes.
[[nodiscard]] std::uint8_t FingerSumCheck(std::span<const std::uint8_t> bytes);

// A request packet; length 0 when the data does not fit.
[[nodiscard]] FingerPacket BuildFingerPacket(std::uint8_t command, std::uint16_t parameter,
                                             std::span<const std::uint8_t> data = {});

// Checks an answer in this order: lead byte, command echo, header check, sum check; then returns
// the module's status (0 = success). `received` is exactly the bytes that arrived: a check whose
// byte did not arrive fails, and a data length reaching past them is a sum-check failure.
[[nodiscard]] std::uint16_t CheckFingerResponse(std::span<const std::uint8_t> received, std::uint8_t expected_command);

// The data field of an answer that passed CheckFingerResponse.
[[nodiscard]] std::span<const std::uint8_t> FingerResponseData(std::span<const std::uint8_t> received);

}  // namespace qvskf

#endif  // QVSKF_FINGERPRINT_FINGER_PACKET_H
