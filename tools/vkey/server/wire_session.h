// wire_session.h - one connection's requests, apart from the socket: reading a request through a
// reader, and the key's answer to it from the card and the fingerprint module.
#ifndef VKEY_SERVER_WIRE_SESSION_H
#define VKEY_SERVER_WIRE_SESSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "card/card_state.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"

namespace vkey::server {

// One SCSI pass-through as the host sent it (wire.h).
struct WireRequest {
  std::vector<std::uint8_t> cdb;
  std::uint8_t direction = 0;
  std::uint32_t length = 0;            // data-out bytes, or the room for data-in
  std::vector<std::uint8_t> data_out;  // direction out only
};

// Fills exactly n bytes, or fails (end of the connection, time-out).
using ReadExact = std::function<bool(std::uint8_t* out, std::size_t n)>;

// Reads the rest of a request whose first byte, the CDB length, has arrived. False for a request
// that is malformed (CDB length, direction, too much data-out) or cut short: the connection ends.
[[nodiscard]] bool ReadWireRequest(std::uint8_t cdb_length, const ReadExact& read, WireRequest& request);

class WireSession {
 public:
  WireSession(card::CardState& state, const card::Dispatch& dispatch, card::FingerprintModule& finger)
      : state_(state), dispatch_(dispatch), finger_(finger) {}

  // A new host: no answer is pending.
  void Reset();

  // The key's answer to one request: status, bytes transferred (big-endian), and for data-in that
  // many bytes, never more than the room. A card command is run (and everything it changed
  // committed) before the answer is made.
  std::vector<std::uint8_t> Answer(const WireRequest& request);

 private:
  card::CardState& state_;
  const card::Dispatch& dispatch_;
  card::FingerprintModule& finger_;
  std::vector<std::uint8_t> card_response_;  // kept for the receive command
  std::vector<std::uint8_t> finger_response_;
  bool has_card_response_ = false;
  bool has_finger_response_ = false;
};

}  // namespace vkey::server

#endif  // VKEY_SERVER_WIRE_SESSION_H
