// wire.h - the SCSI pass-through as it travels over a virtual key's socket.
//
// On connecting, the key sends one byte: kAccepted, or kBusy (then closes) when another host holds
// it. Then, per request:
//   host -> key: u8 cdb_len (1..16), cdb, u8 direction (0 out, 1 in), u32 big-endian length
//                (out: the number of data bytes that follow; in: the room the host has), data-out;
//   key -> host: u8 status (0 good, 1 check condition), u32 big-endian bytes transferred, and for
//                direction in that many data-in bytes (never more than the room).
#ifndef VKEY_SERVER_WIRE_H
#define VKEY_SERVER_WIRE_H

#include <cstdint>

namespace vkey::server {

inline constexpr std::uint8_t kAccepted = 0x01;
inline constexpr std::uint8_t kBusy = 0x00;
inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x01;
inline constexpr std::uint8_t kDirectionOut = 0;
inline constexpr std::uint8_t kDirectionIn = 1;
inline constexpr std::uint8_t kMaxCdbLength = 16;
// The most data-out one request may carry; more closes the connection.
inline constexpr std::uint32_t kMaxDataOut = 1u << 20;

// Vendor commands the key knows (first two CDB bytes).
inline constexpr std::uint8_t kCdbCardSend[2] = {0xFE, 0x01};
inline constexpr std::uint8_t kCdbCardReceive[2] = {0xFE, 0x02};
inline constexpr std::uint8_t kCdbFingerSend[2] = {0xFC, 0x80};
inline constexpr std::uint8_t kCdbFingerReceive[2] = {0xFD, 0x80};

}  // namespace vkey::server

#endif  // VKEY_SERVER_WIRE_H
