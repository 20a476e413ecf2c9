// The card commands that run a session key: the start of an encryption, decryption or MAC with
// the caller's IV, and the data commands that carry blocks through it. Every one of them carries
// the key's scope, taken from the device record as it is built, and the key's ID.
#ifndef QVSKF_SYMMETRIC_KEY_COMMANDS_H
#define QVSKF_SYMMETRIC_KEY_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "skf.h"
#include "symmetric/key_slot.h"

namespace qvskf {

inline constexpr std::uint8_t kInsEncryptInit = 0xA4;
inline constexpr std::uint8_t kInsEncrypt = 0xA6;
inline constexpr std::uint8_t kInsEncryptUpdate = 0xA8;
inline constexpr std::uint8_t kInsEncryptFinal = 0xAA;
inline constexpr std::uint8_t kInsDecryptInit = 0xAC;
inline constexpr std::uint8_t kInsDecrypt = 0xAE;
inline constexpr std::uint8_t kInsDecryptUpdate = 0xB0;
inline constexpr std::uint8_t kInsDecryptFinal = 0xB2;
inline constexpr std::uint8_t kInsMacInit = 0xBC;
inline constexpr std::uint8_t kInsMac = 0xBE;
inline constexpr std::uint8_t kInsMacUpdate = 0xC0;
inline constexpr std::uint8_t kInsMacFinal = 0xC2;

// Starts a computation under the key: the key's algorithm identifier, the first IVLen bytes of
// the IV (the caller has checked IVLen), the padding type and the feedback bit length.
[[nodiscard]] ULONG SendKeyStart(DeviceNode& node, std::uint8_t ins, const std::uint8_t key_id[kKeyIdSize],
                                 ULONG alg_id, const BLOCKCIPHERPARAM& param);

// What a data command answers with, and where it goes.
struct KeyDataOutput {
  bool expects_answer;              // the command carries Le 00 00
  std::span<std::uint8_t> out;      // the room the answer may fill; its size is the capacity
  std::size_t received = 0;         // bytes of the answer copied to out
};

// One data command: the first bytes (those held back, or the input), then the second (the rest
// of the input, or the pad bytes). An answer longer than the capacity
// is SAR_BUFFER_TOO_SMALL and nothing is copied.
[[nodiscard]] ULONG SendKeyData(DeviceNode& node, std::uint8_t ins, const std::uint8_t key_id[kKeyIdSize],
                                std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                KeyDataOutput& output);

}  // namespace qvskf

#endif  // QVSKF_SYMMETRIC_KEY_COMMANDS_H
