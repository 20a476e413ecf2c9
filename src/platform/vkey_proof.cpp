/*
 * Lets host and key prove to each other that they hold the same secret without sending it.
 * HostHandshake sends the host's nonce, receives the key's nonce and tag, and compares that tag
 * with the one ProofTag computes. Only on a match does it send the host's own tag and wait for the
 * greeting byte. ProofTag feeds a label and both nonces to HmacSha1, which is built on the SHA-1
 * context functions.
 */
#include "platform/vkey_proof.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/sha1.h"
#include "platform/secure_wipe.h"

namespace qvskf::platform::vkey_wire {
namespace {

constexpr std::size_t kBlockSize = 64;
// The labels differ so that the two sides' tags over the same nonces differ: a key's tag sent back
// to it does not pass as the host's proof.
constexpr char kKeyLabel[] = "qvskf key";
constexpr char kHostLabel[] = "qvskf host";
// Sized by the longer label, 10 characters without the terminating zero. A longer label added
// later has to raise this, or the message array in ProofTag overflows.
constexpr std::size_t kMaxLabelSize = sizeof kHostLabel - 1;


}  // namespace

void HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
              std::span<std::uint8_t, kTagSize> tag) {
  static_assert(kTagSize == kSha1DigestSize);
  // A key longer than the block is replaced by its digest, a shorter one padded with zeros.
  std::array<std::uint8_t, kBlockSize> pad{};
  if (key.size() > kBlockSize) {
    // The digest fills the first 20 bytes of pad; the other 44 stay zero.
    SHA1_Digest(key, std::span<std::uint8_t, kSha1DigestSize>(pad.data(), kSha1DigestSize));
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  // Each hash's context is wiped by SHA1_Final.
  Sha1Context context;
  std::array<std::uint8_t, kSha1DigestSize> inner_digest{};
  for (std::uint8_t& byte : pad) byte ^= 0x36;
  SHA1_Init(context);
  SHA1_Update(context, pad.data(), std::uint64_t{kBlockSize} * 8);
  SHA1_Update(context, message.data(), std::uint64_t{message.size()} * 8);
  SHA1_Final(context, inner_digest);
  // XOR with 0x36 ^ 0x5C, which is 0x6A, removes the inner pad and applies the outer one in a
  // single pass, so no second copy of the key is needed.
  for (std::uint8_t& byte : pad) byte ^= 0x36 ^ 0x5C;
  SHA1_Init(context);
  SHA1_Update(context, pad.data(), std::uint64_t{kBlockSize} * 8);
  SHA1_Update(context, inner_digest.data(), std::uint64_t{inner_digest.size()} * 8);
  SHA1_Final(context, tag);
  // XOR with a known constant hides nothing, so pad is still as secret as the key.
  SecureWipeObject(pad);
  SecureWipeObject(inner_digest);
}

// Both sides must join the parts in this order, label, host nonce, key nonce, whichever of them is
// proving; otherwise the tags do not match.
void ProofTag(std::span<const std::uint8_t, kSecretSize> secret, Prover prover,
              std::span<const std::uint8_t, kNonceSize> host_nonce, std::span<const std::uint8_t, kNonceSize> key_nonce,
              std::span<std::uint8_t, kTagSize> tag) {
  const std::string_view label = prover == Prover::kKey ? kKeyLabel : kHostLabel;
  std::array<std::uint8_t, kMaxLabelSize + 2 * kNonceSize> message{};
  std::size_t size = 0;
  for (const char c : label) message[size++] = static_cast<std::uint8_t>(c);
  size = std::copy(host_nonce.begin(), host_nonce.end(), message.begin() + size) - message.begin();
  size = std::copy(key_nonce.begin(), key_nonce.end(), message.begin() + size) - message.begin();
  // Only size bytes are hashed: the key's label has 9 characters, so its message leaves the
  // array's last byte out.
  HmacSha1(secret, std::span<const std::uint8_t>(message.data(), size), tag);
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever differs: the time does not tell where.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

bool HostHandshake(const TcpKey& key, std::span<const std::uint8_t, kNonceSize> host_nonce,
                   const HandshakeStream& stream) {
  std::array<std::uint8_t, kKeyProofSize> answer{};
  std::array<std::uint8_t, kTagSize> expected{};
  std::array<std::uint8_t, kTagSize> host_tag{};
  // The answer is the key's nonce followed at once by its tag. A failed send or receive skips all
  // later steps but still reaches the wipes.
  bool ok = stream.send(host_nonce) && stream.receive(answer);
  if (ok) {
    const std::span<const std::uint8_t, kNonceSize> key_nonce(answer.data(), kNonceSize);
    ProofTag(key.secret, Prover::kKey, host_nonce, key_nonce, expected);
    // A listener that cannot prove it knows the secret is not the key: it gets nothing more.
    ok = SameBytes(expected, std::span<const std::uint8_t>(answer.data() + kNonceSize, kTagSize));
    if (ok) ProofTag(key.secret, Prover::kHost, host_nonce, key_nonce, host_tag);
  }
  std::uint8_t greeting = 0;
  // The && chain stops at the first failure, so host_tag is not sent while it is still zeros from
  // a failed check.
  ok = ok && stream.send(host_tag) && stream.receive(std::span<std::uint8_t>(&greeting, 1)) && greeting == kAccepted;
  SecureWipeObject(answer);
  SecureWipeObject(expected);
  SecureWipeObject(host_tag);
  return ok;
}

}  // namespace qvskf::platform::vkey_wire
