// fingerprint_module.h - the key's fingerprint module: its packets, enrolment and verification.
//
// Request packet: 3A, command, parameter (2), data length n (2), XOR of bytes 0-5, data (n), NOT
// of the 8-bit sum of everything before. The answer has the same shape with lead 3B, the command
// echoed and a 16-bit status in place of the parameter. Each command answers with the same data
// length whatever its status, so the host always gets the length it asks for.
//
// The sensor is simulated: whoever runs the key presents a finger (an identity number) or none,
// and the module reads that at each enrolment step and verification.
#ifndef VKEY_CARD_FINGERPRINT_MODULE_H
#define VKEY_CARD_FINGERPRINT_MODULE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "store/store.h"

namespace vkey::card {

// Module statuses (0 is success).
inline constexpr std::uint16_t kFingerOk = 0x0000;
inline constexpr std::uint16_t kFingerNoFinger = 0x0001;       // nothing on the sensor
inline constexpr std::uint16_t kFingerNoMatch = 0x0002;        // presented finger is not enrolled
inline constexpr std::uint16_t kFingerOutOfOrder = 0x0003;     // enrolment step not the expected one
inline constexpr std::uint16_t kFingerChanged = 0x0004;        // another finger than at step 1
inline constexpr std::uint16_t kFingerStoreFull = 0x0005;      // all finger numbers in use
inline constexpr std::uint16_t kFingerUnknownNumber = 0x0006;  // delete: no finger with that number
inline constexpr std::uint16_t kFingerBadPacket = 0x0007;      // lead, checks, length or command wrong
inline constexpr std::uint16_t kFingerAlreadyEnrolled = 0x0008;
inline constexpr std::uint16_t kFingerStoreFailure = 0x0009;   // the card image could not be written

inline constexpr std::uint8_t kMaxFingers = 10;

// The finger on the sensor now, if any.
using FingerSensor = std::function<std::optional<std::uint32_t>()>;

class FingerprintModule {
 public:
  FingerprintModule(store::Store& store, FingerSensor sensor) : store_(store), sensor_(std::move(sensor)) {}

  // Processes one request packet and returns the answer packet.
  std::vector<std::uint8_t> Process(std::span<const std::uint8_t> request);

  // Power-on: an enrolment in progress is forgotten.
  void Reset() { enrolment_.reset(); }

 private:
  struct Enrolment {
    std::uint16_t next_step = 0;
    std::uint32_t identity = 0;
  };
  std::vector<std::uint8_t> Enrol(std::uint16_t step);
  std::uint16_t Delete(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> Verify();

  store::Store& store_;
  FingerSensor sensor_;
  std::optional<Enrolment> enrolment_;
};

}  // namespace vkey::card

#endif  // VKEY_CARD_FINGERPRINT_MODULE_H
