// sm4_mapped_tables.h - the tables of the SIMD engines that keep SM4 words mapped through A,
// the linear part of the affine map that turns an SM4 S-box input into an AES S-box input
// (Pre(x) = A(x) ^ 0x23 in every byte; sm4_tables.h). A is linear and works byte by byte, so the
// XOR of mapped words is the mapped XOR, and the S-box input of a round is a plain XOR of mapped
// words with a constant. What comes out of AESENCLAST is turned into the mapped new word in one
// go: the linear maps of SM4 rotate a 32-bit word by 2, 10, 18, 24 bits (rounds) or 13, 23 bits
// (key expansion); each rotation is a byte rotation of a byte-wise shift, so A(L(Post(y))) is
// the XOR of byte rotations of a few byte-wise functions of y, and each byte-wise function
// (Post, a shift, A) is two nibble-table shuffles. Everything here is built and checked at
// compile time.
#ifndef QVSKF_CRYPTO_SM4_MAPPED_TABLES_H
#define QVSKF_CRYPTO_SM4_MAPPED_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/sm4_tables.h"

namespace qvskf::sm4::mapped {

constexpr std::uint8_t PreMap(unsigned v) {
  return kPreAffineLow[v & 0x0F] ^ kPreAffineHigh[(v >> 4) & 0x0F];
}
constexpr std::uint8_t PostMap(unsigned v) {
  return kPostAffineLow[v & 0x0F] ^ kPostAffineHigh[(v >> 4) & 0x0F];
}
inline constexpr std::uint8_t kPreConstant = PreMap(0);
constexpr std::uint8_t MapA(unsigned v) { return PreMap(v) ^ kPreConstant; }
constexpr std::array<std::uint8_t, 256> MakeAInverse() {
  std::array<std::uint8_t, 256> inverse{};
  for (unsigned u = 0; u < 256; ++u) inverse[MapA(u)] = static_cast<std::uint8_t>(u);
  return inverse;
}
inline constexpr std::array<std::uint8_t, 256> kAInverse = MakeAInverse();
constexpr std::uint8_t MapAInverse(unsigned v) { return kAInverse[v & 0xFF]; }
constexpr std::uint8_t Shl(std::uint8_t b, int n) { return static_cast<std::uint8_t>(b << n); }
constexpr std::uint8_t Shr(std::uint8_t b, int n) { return static_cast<std::uint8_t>(b >> n); }

// With t = Post(y) and s = t shifted left by 2 in each byte, w = t shifted right by 6:
//   L(t) = (t ^ s) ^ R8(w ^ s) ^ R16(w ^ s) ^ R24(w ^ t), Rn the word rotation by n bits
// (t <<< 2 = s ^ R8(w), and t <<< 10, 18 are R8 and R16 of it).
constexpr std::uint8_t RoundPart0(unsigned y) {
  const std::uint8_t t = PostMap(y);
  return MapA(t ^ Shl(t, 2));
}
constexpr std::uint8_t RoundPart1(unsigned y) {
  const std::uint8_t t = PostMap(y);
  return MapA(Shr(t, 6) ^ Shl(t, 2));
}
constexpr std::uint8_t RoundPart3(unsigned y) {
  const std::uint8_t t = PostMap(y);
  return MapA(Shr(t, 6) ^ t);
}
// L'(t) = t ^ (t <<< 13) ^ (t <<< 23) = t ^ R8(t << 5) ^ R16((t >> 3) ^ (t << 7)) ^ R24(t >> 1),
// the shifts byte by byte.
constexpr std::uint8_t KeyPart0(unsigned y) { return MapA(PostMap(y)); }
constexpr std::uint8_t KeyPart1(unsigned y) { return MapA(Shl(PostMap(y), 5)); }
constexpr std::uint8_t KeyPart2(unsigned y) {
  const std::uint8_t t = PostMap(y);
  return MapA(Shr(t, 3) ^ Shl(t, 7));
}
constexpr std::uint8_t KeyPart3(unsigned y) { return MapA(Shr(PostMap(y), 1)); }

using ByteMap = std::uint8_t (*)(unsigned);

// A byte-wise affine map as the two tables of a nibble split: f(v) = low[v & 15] ^ high[v >> 4].
struct NibbleTables {
  std::array<std::uint8_t, 16> low{};
  std::array<std::uint8_t, 16> high{};
};

constexpr NibbleTables Split(ByteMap f) {
  NibbleTables tables;
  for (unsigned n = 0; n < 16; ++n) {
    tables.low[n] = f(n);
    tables.high[n] = static_cast<std::uint8_t>(f(n << 4) ^ f(0));
  }
  return tables;
}

alignas(16) inline constexpr NibbleTables kMapA = Split(MapA);
alignas(16) inline constexpr NibbleTables kMapAInverse = Split(MapAInverse);
// Part 3 is part 0 ^ part 1 ((t ^ s) ^ (w ^ s) = w ^ t), one XOR instead of two lookups.
alignas(16) inline constexpr std::array<NibbleTables, 2> kRoundParts = {Split(RoundPart0),
                                                                        Split(RoundPart1)};
alignas(16) inline constexpr std::array<NibbleTables, 4> kKeyParts = {
    Split(KeyPart0), Split(KeyPart1), Split(KeyPart2), Split(KeyPart3)};

constexpr std::uint32_t MapWord(std::uint32_t w, ByteMap f) {
  std::uint32_t out = 0;
  for (int i = 0; i < 4; ++i) out |= std::uint32_t{f((w >> (8 * i)) & 0xFF)} << (8 * i);
  return out;
}

inline constexpr std::uint32_t kPreConstantWord = 0x01010101u * kPreConstant;

// The constants of the key expansion, mapped, with the S-box's constant folded in.
constexpr std::array<std::uint32_t, 32> MakeMappedCk() {
  std::array<std::uint32_t, 32> mapped{};
  for (std::size_t i = 0; i < 32; ++i) mapped[i] = MapWord(kCk[i], MapA) ^ kPreConstantWord;
  return mapped;
}
inline constexpr std::array<std::uint32_t, 32> kMappedCk = MakeMappedCk();

// The proof, at compile time, that the tables compute what the steps need: for many words y,
// A applied to L(Post(y)) and L'(Post(y)) equals the XOR of the rotated parts, nibble tables
// give the maps they split, and A's inverse inverts it.
constexpr std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

constexpr std::uint8_t ApplyTables(const NibbleTables& t, unsigned v) {
  return t.low[v & 0x0F] ^ t.high[(v >> 4) & 0x0F];
}

constexpr bool MappedStepsHold() {
  for (unsigned v = 0; v < 256; ++v) {
    if (ApplyTables(kMapA, v) != MapA(v) || MapAInverse(MapA(v)) != v) return false;
    if (ApplyTables(kRoundParts[1], v) != RoundPart1(v)) return false;
    if ((RoundPart0(v) ^ RoundPart1(v)) != RoundPart3(v)) return false;
    if (ApplyTables(kKeyParts[2], v) != KeyPart2(v)) return false;
  }
  std::uint32_t y = 0x12345678u;
  for (int trial = 0; trial < 64; ++trial) {
    y = y * 1664525u + 1013904223u;
    const std::uint32_t t = MapWord(y, PostMap);
    const std::uint32_t round = MapWord(RoundLinear(t), MapA);
    const std::uint32_t round_parts = MapWord(y, RoundPart0) ^ Rotl(MapWord(y, RoundPart1), 8) ^
                                      Rotl(MapWord(y, RoundPart1), 16) ^
                                      Rotl(MapWord(y, RoundPart3), 24);
    const std::uint32_t key = MapWord(KeyLinear(t), MapA);
    const std::uint32_t key_parts = MapWord(y, KeyPart0) ^ Rotl(MapWord(y, KeyPart1), 8) ^
                                    Rotl(MapWord(y, KeyPart2), 16) ^ Rotl(MapWord(y, KeyPart3), 24);
    if (round != round_parts || key != key_parts) return false;
  }
  return true;
}
static_assert(MappedStepsHold(), "the mapped SM4 steps do not compute L and L'");

}  // namespace qvskf::sm4::mapped

#endif  // QVSKF_CRYPTO_SM4_MAPPED_TABLES_H
