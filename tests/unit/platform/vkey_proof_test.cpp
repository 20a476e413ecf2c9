// The proof of the secret by which a host knows it reached the key served over TCP, and the
// HMAC-SHA1 it is made of.
#include "platform/vkey_proof.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/hex.h"

namespace qvskf::platform::vkey_wire {
namespace {

using qvskf::testing::Bytes;
using qvskf::testing::Hex;
using qvskf::testing::Repeat;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(VkeyProofTest, HmacSha1GivesTheRfc2202Vectors) {
  Bytes key4;
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  struct Case {
    Bytes key;
    Bytes message;
    const char* tag;
  };
  const Case cases[] = {
      {Repeat(0x0B, 20), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat(0xAA, 20), Repeat(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, Repeat(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat(0x0C, 20), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      // Keys longer than the block: hashed first.
      {Repeat(0xAA, 80), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat(0xAA, 80), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::array<std::uint8_t, kTagSize> tag{};
    HmacSha1(c.key, c.message, tag);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), Hex(c.tag));
  }
}

TEST(VkeyProofTest, SameBytesComparesWholeSpans) {
  const Bytes a = Hex("00 11 22 33");
  EXPECT_TRUE(SameBytes(a, Hex("00 11 22 33")));
  EXPECT_FALSE(SameBytes(a, Hex("01 11 22 33")));
  EXPECT_FALSE(SameBytes(a, Hex("00 11 22 B3")));
  EXPECT_FALSE(SameBytes(a, Hex("00 11 22")));
  EXPECT_TRUE(SameBytes({}, {}));
}

// A key at the other end of a handshake, as scripted: what it answers, and what the host sent.
struct ScriptedPeer {
  std::deque<Bytes> answers;  // each receive takes the next, which must be of the size asked
  std::vector<Bytes> sent;
  HandshakeStream Stream() {
    return {[this](std::span<const std::uint8_t> bytes) {
              sent.emplace_back(bytes.begin(), bytes.end());
              return true;
            },
            [this](std::span<std::uint8_t> out) {
              if (answers.empty() || answers.front().size() != out.size()) return false;
              std::copy(answers.front().begin(), answers.front().end(), out.begin());
              answers.pop_front();
              return true;
            }};
  }
};

TEST(VkeyProofTest, TheHostAnswersOnlyAKeyThatProvesTheSecret) {
  TcpKey key;
  for (std::size_t i = 0; i < kSecretSize; ++i) key.secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::array<std::uint8_t, kNonceSize> host_nonce{};
  for (std::size_t i = 0; i < kNonceSize; ++i) host_nonce[i] = static_cast<std::uint8_t>(3 * i + 1);
  std::array<std::uint8_t, kNonceSize> key_nonce{};
  for (std::size_t i = 0; i < kNonceSize; ++i) key_nonce[i] = static_cast<std::uint8_t>(0xFF - i);
  const auto tag = [&](const std::array<std::uint8_t, kSecretSize>& secret, Prover prover) {
    std::array<std::uint8_t, kTagSize> t{};
    ProofTag(secret, prover, host_nonce, key_nonce, t);
    return Bytes(t.begin(), t.end());
  };
  const auto proof = [&](const Bytes& key_tag) {
    Bytes answer(key_nonce.begin(), key_nonce.end());
    answer.insert(answer.end(), key_tag.begin(), key_tag.end());
    return answer;
  };
  const Bytes key_tag = tag(key.secret, Prover::kKey);
  const Bytes host_tag = tag(key.secret, Prover::kHost);
  EXPECT_NE(key_tag, host_tag) << "the labels keep one side's tag from serving as the other's";

  {
    SCOPED_TRACE("the key proves the secret and greets the host");
    ScriptedPeer peer{{proof(key_tag), {kAccepted}}, {}};
    EXPECT_TRUE(HostHandshake(key, host_nonce, peer.Stream()));
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[0], Bytes(host_nonce.begin(), host_nonce.end()));
    EXPECT_EQ(peer.sent[1], host_tag);
  }
  {
    SCOPED_TRACE("proved, but the key is held by another host");
    ScriptedPeer peer{{proof(key_tag), {0x00}}, {}};
    EXPECT_FALSE(HostHandshake(key, host_nonce, peer.Stream()));
  }
  Bytes one_bit = key_tag;
  one_bit[kTagSize - 1] ^= 0x01;
  std::array<std::uint8_t, kSecretSize> other_secret = key.secret;
  other_secret[kSecretSize - 1] ^= 0x80;
  struct Case {
    const char* what;
    std::deque<Bytes> answers;
  };
  const Case refused[] = {
      {"one bit of the tag wrong", {proof(one_bit), {kAccepted}}},
      {"the host's own tag sent back", {proof(host_tag), {kAccepted}}},
      {"a tag under another secret", {proof(tag(other_secret, Prover::kKey)), {kAccepted}}},
      {"no tag: a greeting at once", {{kAccepted}}},
      {"nothing", {}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer{c.answers, {}};
    EXPECT_FALSE(HostHandshake(key, host_nonce, peer.Stream()));
    // The nonce and nothing else: a listener that is not the key gets no proof and no request.
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], Bytes(host_nonce.begin(), host_nonce.end()));
  }
}

}  // namespace
}  // namespace qvskf::platform::vkey_wire
