// vkey_proof.h - the proof by which a key served over TCP and its host let each other in, with
// the HMAC-SHA1 it is made of. Platform-free; the POSIX and Windows TCP paths both use it.
//
// Whoever listens on a key's port may not be the key (a key killed leaves its .tcp file behind,
// and any local user may then bind the port), so each side proves that it knows the secret
// without sending it, before anything else crosses:
//   host to key: Nh, 32 random bytes;
//   key to host: Nk, 32 random bytes, then HMAC-SHA1(secret, "qvskf key" || Nh || Nk);
//   host to key: HMAC-SHA1(secret, "qvskf host" || Nh || Nk), sent only when the key's tag was right;
// each tag compared in constant time, the connection closed by the side that finds a wrong one.
// Then the greeting byte and the requests follow as on a key's Unix socket.
//
// The proof is part of opening a key, which the device half of the platform does whole: the core
// gets a handle only once the key at its other end proved itself, as it gets a socket's only once
// the key process is the user's. So the HMAC lives here, at the bottom, on the one SHA-1 of the
// library (platform/sha1.h), which the core uses too.
#ifndef QVSKF_PLATFORM_VKEY_PROOF_H
#define QVSKF_PLATFORM_VKEY_PROOF_H

#include <cstdint>
#include <functional>
#include <span>

#include "platform/vkey_wire.h"

namespace qvskf::platform::vkey_wire {

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kTagSize = 20;  // HMAC-SHA1
// The key's answer to the host's nonce: its own nonce, then its tag.
inline constexpr std::size_t kKeyProofSize = kNonceSize + kTagSize;

// HMAC-SHA1 (RFC 2104) of message under key, any lengths. Nothing derived from the key is left
// in memory when it returns.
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

#endif  // QVSKF_PLATFORM_VKEY_PROOF_H
