// The library's HMAC-SHA1 and the TCP path's proof tags against OpenSSL's HMAC, which the virtual
// key computes them with: both ends must agree on every byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vkey_proof.h"

namespace qvskf::platform::vkey_wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tag buffer starts at the largest digest size OpenSSL may write and is then cut to the size
// it reports, so the comparison also checks the tag's length.
Bytes OpensslHmacSha1(const Bytes& key, const Bytes& message) {
  Bytes tag(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  // OpenSSL takes no null pointer, even for nothing.
  static const std::uint8_t kNothing = 0;
  // An empty vector's data() may be null, so an empty key or message is passed as the address of a
  // dummy byte with length 0.
  EXPECT_NE(HMAC(EVP_sha1(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
                 message.empty() ? &kNothing : message.data(), message.size(), tag.data(), &size),
            nullptr);
  tag.resize(size);
  return tag;
}

// Byte i is seed + 31 * i + i / 8, cut to 8 bits. With seed 7 the bytes run 7, 38, 69. The i / 8
// term keeps a pattern longer than 256 bytes from repeating: byte 256 is seed + 32, not seed
// again.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 31 * i + (i >> 3));
  return bytes;
}

TEST(VkeyProofOpensslTest, HmacSha1AgreesWithOpensslAcrossTheBlockEdges) {
  // Keys and messages around the 64-byte block and the 55/56-byte padding edge of SHA-1.
  for (const std::size_t key_size : {0, 1, 20, 32, 63, 64, 65, 200}) {
    // A 55-byte message is the last whose padding fits its block: 55 + 1 marker byte + 8 length
    // bytes = 64. 119 is the same edge one block later.
    for (const std::size_t message_size : {0, 1, 55, 56, 63, 64, 73, 74, 119, 120, 300}) {
      SCOPED_TRACE(std::to_string(key_size) + "-byte key, " + std::to_string(message_size) + "-byte message");
      const Bytes key = Pattern(key_size, static_cast<std::uint8_t>(key_size));
      // The offset of 101 keeps a key and a message of equal size from being equal bytes: at 64
      // they start with 64 and 165.
      const Bytes message = Pattern(message_size, static_cast<std::uint8_t>(message_size + 101));
      std::array<std::uint8_t, kTagSize> tag{};
      HmacSha1(key, message, tag);
      EXPECT_EQ(Bytes(tag.begin(), tag.end()), OpensslHmacSha1(key, message));
    }
  }
}

TEST(VkeyProofOpensslTest, ProofTagsAreTheKeysHmacOverLabelAndBothNonces) {
  std::array<std::uint8_t, kSecretSize> secret{};
  std::array<std::uint8_t, kNonceSize> host_nonce{};
  std::array<std::uint8_t, kNonceSize> key_nonce{};
  // Different seeds make the two nonces differ, so a tag computed with them swapped would not
  // match.
  const Bytes s = Pattern(kSecretSize, 7), h = Pattern(kNonceSize, 99), k = Pattern(kNonceSize, 200);
  std::copy(s.begin(), s.end(), secret.begin());
  std::copy(h.begin(), h.end(), host_nonce.begin());
  std::copy(k.begin(), k.end(), key_nonce.begin());
  const struct {
    Prover prover;
    std::string label;
  } cases[] = {{Prover::kKey, "qvskf key"}, {Prover::kHost, "qvskf host"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label goes in without a terminating NUL, directly followed by the host's nonce and then
    // the key's.
    Bytes message(c.label.begin(), c.label.end());
    message.insert(message.end(), h.begin(), h.end());
    message.insert(message.end(), k.begin(), k.end());
    std::array<std::uint8_t, kTagSize> tag{};
    ProofTag(secret, c.prover, host_nonce, key_nonce, tag);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), OpensslHmacSha1(s, message));
  }
}

}  // namespace
}  // namespace qvskf::platform::vkey_wire
