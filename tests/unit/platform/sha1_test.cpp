// SHA-1: FIPS 180-4 examples, the padding boundaries, bit-wise feeding, and OpenSSL on random
// inputs of every length from 0 to 1,024 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/sha1.h"
#include "../crypto/openssl_reference.h"
#include "support/hex.h"

namespace qvskf::platform {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

Bytes Digest(const std::string& message) {
  Bytes digest(kSha1DigestSize);
  SHA1_Digest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size()),
              std::span<std::uint8_t, kSha1DigestSize>(digest.data(), kSha1DigestSize));
  return digest;
}

TEST(Sha1, KnownAnswers) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two-block example (56 bytes)", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // 55 bytes: the 1 bit and the length just fit; 56: they need a second block; 63 and 64:
      // the block boundary itself.
      {"55 a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"63 a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"64 a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Digest(c.message)), ToHex(Hex(c.digest)));
  }
}

TEST(Sha1, EqualsOpenSslOnEveryLengthUpTo1024) {
  std::mt19937 rng(1);
  for (std::size_t length = 0; length <= 1024; ++length) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Bytes digest(kSha1DigestSize);
    SHA1_Digest(data, std::span<std::uint8_t, kSha1DigestSize>(digest.data(), kSha1DigestSize));
    ASSERT_EQ(ToHex(digest), ToHex(testing::OpenSslSha1(data.data(), data.size())));
  }
}

// Feeding a message in pieces of odd bit lengths gives the same block contents and count as
// feeding it whole.
TEST(Sha1, UpdateTakesBitsMostSignificantFirst) {
  const Bytes message = Hex("A5 3C FF 00 81 7E 42");
  Sha1Context whole;
  SHA1_Init(whole);
  SHA1_Update(whole, message.data(), message.size() * 8);

  Sha1Context pieces;
  SHA1_Init(pieces);
  // 3 bits (101), 13 bits (0 0101 0011 1100: the rest of A5, then 3C), then the remaining 40.
  const std::uint8_t first[] = {0xA0};
  const std::uint8_t second[] = {0x29, 0xE0};  // 00101 00111100 followed by padding bits
  SHA1_Update(pieces, first, 3);
  SHA1_Update(pieces, second, 13);
  SHA1_Update(pieces, message.data() + 2, 40);

  EXPECT_EQ(pieces.bit_count_low, 56u);
  EXPECT_EQ(pieces.bit_count_high, 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pieces.block[i], whole.block[i]) << "word " << i;
  EXPECT_EQ(whole.block[0], 0xA53CFF00u);
  EXPECT_EQ(whole.block[1], 0x817E4200u);
}

// A message fed in byte pieces of every size across a block boundary, then finished, gives the
// digest of the whole; the finish leaves nothing of the state behind.
TEST(Sha1, FinalAfterPiecesGivesTheWholeDigestAndWipesTheContext) {
  Bytes message(150);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 150u}) {
    SCOPED_TRACE(piece);
    Sha1Context context;
    SHA1_Init(context);
    for (std::size_t at = 0; at < message.size(); at += piece) {
      SHA1_Update(context, message.data() + at, std::min(piece, message.size() - at) * 8);
    }
    Bytes digest(kSha1DigestSize);
    SHA1_Final(context, std::span<std::uint8_t, kSha1DigestSize>(digest.data(), kSha1DigestSize));
    EXPECT_EQ(ToHex(digest), ToHex(testing::OpenSslSha1(message.data(), message.size())));
    const auto* state = reinterpret_cast<const std::uint8_t*>(&context);
    EXPECT_TRUE(std::all_of(state, state + sizeof context, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Sha1, CompressClearsTheBlockAndCountCarriesIntoHighWord) {
  Sha1Context context;
  SHA1_Init(context);
  context.bit_count_low = 0xFFFFFE00u;  // 512 bits short of the carry
  const Bytes block(64, 0x61);
  SHA1_Update(context, block.data(), 512);
  EXPECT_EQ(context.bit_count_low, 0u);
  EXPECT_EQ(context.bit_count_high, 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(context.block[i], 0u);
}

}  // namespace
}  // namespace qvskf::platform
