// vkey_wire.h - the virtual key's wire, apart from any socket: the request the library sends for
// one SCSI pass-through, the answer's header, the .tcp file that names a key served over TCP, and
// the proof by which a key served over TCP and its host let each other in.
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
// Whoever listens on that port may not be the key (a key killed leaves its file behind, and any
// local user may then bind the port), so each side proves that it knows the secret without
// sending it, before anything else crosses:
//   host to key: Nh, 32 random bytes;
//   key to host: Nk, 32 random bytes, then HMAC-SHA1(secret, "qvskf key" || Nh || Nk);
//   host to key: HMAC-SHA1(secret, "qvskf host" || Nh || Nk), sent only when the key's tag was right;
// each tag compared in constant time, the connection closed by the side that finds a wrong one.
// Then the greeting byte and the requests follow as on a key's Unix socket. The library lists
// such a key as "tcp://ADDRESS:PORT", a text no device path (absolute POSIX path, "\\?\" or "\\.\"
// Windows path) can be.
#ifndef QVSKF_PLATFORM_VKEY_WIRE_H
#define QVSKF_PLATFORM_VKEY_WIRE_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kTagSize = 20;  // HMAC-SHA1
// The key's answer to the host's nonce: its own nonce, then its tag.
inline constexpr std::size_t kKeyProofSize = kNonceSize + kTagSize;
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

struct TcpKey {
  std::array<std::uint8_t, 4> address{};  // IPv4, 127.0.0.0/8 only
  std::uint16_t port = 0;
  std::array<std::uint8_t, kSecretSize> secret{};
};

// A .tcp file's text; nullopt unless it has exactly the three lines, a loopback address, a port of
// 1..65535 and 64 hex digits.
std::optional<TcpKey> ParseTcpKeyFile(std::string_view text);

// The key path the library lists for the key: "tcp://127.0.0.1:40123".
std::string TcpKeyPath(const TcpKey& key);

// Whether path is a TCP key path ("tcp://..."), which no device path is.
bool IsTcpKeyPath(const char* path);

// Wipes the secret.
void WipeSecret(TcpKey& key);

// HMAC-SHA1 (RFC 2104) of message under key, any lengths.
void HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
              std::span<std::uint8_t, kTagSize> tag);

enum class Prover { kKey, kHost };

// The tag the prover sends: HMAC-SHA1(secret, label || host_nonce || key_nonce), the label
// "qvskf key" or "qvskf host" (so that neither side's tag serves as the other's).
void ProofTag(std::span<const std::uint8_t, kSecretSize> secret, Prover prover,
              std::span<const std::uint8_t, kNonceSize> host_nonce, std::span<const std::uint8_t, kNonceSize> key_nonce,
              std::span<std::uint8_t, kTagSize> tag);

// Whether a and b hold the same bytes; the time taken depends on their length only.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The two moves of a connected stream, each within the open's bound: false unless all the bytes
// went (or came).
struct HandshakeStream {
  std::function<bool(std::span<const std::uint8_t>)> send;
  std::function<bool(std::span<std::uint8_t>)> receive;
};

// The host's side of opening a key served over TCP, on a fresh connection: sends host_nonce (32
// fresh random bytes), takes the key's nonce and tag, and only when the tag proves the key knows
// key.secret sends the host's tag and reads the greeting. True when the key was proved and greeted
// the host as accepted. Nothing derived from the secret is left in memory on any way out.
bool HostHandshake(const TcpKey& key, std::span<const std::uint8_t, kNonceSize> host_nonce,
                   const HandshakeStream& stream);

}  // namespace qvskf::platform::vkey_wire

#endif  // QVSKF_PLATFORM_VKEY_WIRE_H
