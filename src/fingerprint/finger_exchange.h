// One exchange with the fingerprint module: a request packet out, one answer packet back.
#ifndef QVSKF_FINGERPRINT_FINGER_EXCHANGE_H
#define QVSKF_FINGERPRINT_FINGER_EXCHANGE_H

#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "fingerprint/finger_packet.h"
#include "skf.h"

namespace qvskf {

// The answer of a successful exchange.
struct FingerAnswer {
  std::array<std::uint8_t, kFingerPacketRoom> bytes{};
  std::span<const std::uint8_t> data;  // the answer's data field, inside bytes
};

// Sends `request` and reads an answer of `response_length` bytes into the same packet buffer,
// dumping both. Returns 0; TRANSPORT_ERR_SEND or TRANSPORT_ERR_RECEIVE; or, for an answer that
// fails CheckFingerResponse or reports a nonzero status, that result combined with
// FINGER_ERR_BASE.
[[nodiscard]] ULONG FingerExchange(DeviceNode& node, const FingerPacket& request, std::uint32_t response_length,
                                   FingerAnswer& answer);

// True for the codes that come from the module's answer (as opposed to the transport).
[[nodiscard]] inline bool IsFingerModuleCode(ULONG code) { return (code & 0xFFFF0000u) == FINGER_ERR_BASE; }

}  // namespace qvskf

#endif  // QVSKF_FINGERPRINT_FINGER_EXCHANGE_H
