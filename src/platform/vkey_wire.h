// vkey_wire.h - the virtual key's wire, apart from any socket: the request the library sends for
// one SCSI pass-through, the answer's header, and the .tcp file that names a key served over TCP.
// Platform-free; the POSIX and Windows socket code both use it.
//
// Per request, host to key: u8 CDB length (1..16), CDB, u8 direction (0 out, 1 in), u32
// big-endian length (data-out bytes that follow, or the room for data-in), data-out. Key to host:
// u8 status (0 good), u32 big-endian bytes transferred, then for data-in that many bytes. On
// connecting the key sends 0x01 (accepted) or 0x00 (held by another host).
//
// A key served over TCP (`skf-vkey serve --tcp`) writes NAME.tcp:
//   address=127.0.0.1
//   port=40123
//   secret=<64 hex digits: 32 random bytes>
// Whoever listens on that port may not be the key: key and host each prove they know the secret
// before anything else crosses (platform/vkey_proof.h). The library lists such a key as
// "tcp://ADDRESS:PORT", a text no device path (absolute POSIX path, "\\?\" or "\\.\" Windows path)
// can be.
#ifndef QVSKF_PLATFORM_VKEY_WIRE_H
#define QVSKF_PLATFORM_VKEY_WIRE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qvskf::platform::vkey_wire {

inline constexpr std::uint8_t kAccepted = 0x01;
inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::size_t kMaxCdbLength = 16;
inline constexpr std::size_t kAnswerHeaderSize = 5;
inline constexpr std::size_t kSecretSize = 32;
// How long a key has to prove itself and greet a new connection (the whole open of a TCP key).
inline constexpr std::uint32_t kGreetingTimeoutMs = 5000;
// The bound on one request. The driver time-outs the core passes (up to hours) are for hardware;
// an emulated key that has not answered within this long is taken to be gone.
inline constexpr std::uint32_t kMaxRequestSeconds = 60;
// The setting naming a .tcp file; unset, the library has no TCP path.
inline constexpr char kTcpSetting[] = "QVSKF_VKEY_TCP";
inline constexpr char kTcpPathPrefix[] = "tcp://";
// The largest .tcp file read.
inline constexpr std::size_t kMaxTcpFileSize = 512;

inline constexpr std::size_t kMaxRequestHeaderSize = 1 + kMaxCdbLength + 5;

// The header of one request (the data-out bytes follow it on the wire) written to out; its size,
// or 0 for a CDB of no or more than 16 bytes.
std::size_t EncodeRequestHeader(std::span<const std::uint8_t> cdb, DataDirection direction, std::uint32_t length,
                                std::span<std::uint8_t, kMaxRequestHeaderSize> out);

// The answer header: true with *count for a good status carrying at most length bytes (more than
// the room, or than was sent, is a broken key, never a write past the buffer).
bool DecodeAnswerHeader(std::span<const std::uint8_t, kAnswerHeaderSize> header, std::uint32_t length,
                        std::uint32_t* count);

// A key served over TCP, as its .tcp file names it. Its secret has one home: the holder's own
// TcpKey, filled in place and wiped when it goes (it cannot be copied, so no copy is left behind
// on the stack or anywhere else).
struct TcpKey {
  std::array<std::uint8_t, 4> address{};  // IPv4, 127.0.0.0/8 only
  std::uint16_t port = 0;
  std::array<std::uint8_t, kSecretSize> secret{};

  TcpKey() = default;
  TcpKey(const TcpKey&) = delete;
  TcpKey& operator=(const TcpKey&) = delete;
  ~TcpKey();
};

// Fills key from a .tcp file's text; false (and key wiped) unless the text has exactly the three
// lines, a loopback address, a port of 1..65535 and 64 hex digits.
bool ParseTcpKeyFile(std::string_view text, TcpKey& key);

// The key path the library lists for the key: "tcp://127.0.0.1:40123".
std::string TcpKeyPath(const TcpKey& key);

// Whether path is a TCP key path ("tcp://..."), which no device path is.
bool IsTcpKeyPath(const char* path);

// Wipes the secret.
void WipeSecret(TcpKey& key);

}  // namespace qvskf::platform::vkey_wire

#endif  // QVSKF_PLATFORM_VKEY_WIRE_H
