/*
 * Computes SHA-1 over a message that may arrive in pieces and need not end on a byte boundary.
 * SHA1_Update ORs the input into a zeroed 512-bit block and runs SHA1_Compress when the block is
 * full, which folds it into the chaining value and zeroes it again. The bit count in the context
 * serves twice: modulo 512 it is the write position, and in full it is the length that SHA1_Final
 * puts into the padding. SHA1_Final wipes the context, so another message needs SHA1_Init first.
 */
#include "platform/sha1.h"

#include "platform/secure_wipe.h"

namespace qvskf::platform {
namespace {

inline constexpr std::uint32_t kSha1Initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                                  0x10325476u, 0xC3D2E1F0u};
inline constexpr std::uint32_t kBlockBits = 512;

// bits must be 1 to 31: a shift by 32 would be undefined. The callers here pass 1, 5 and 30.
inline std::uint32_t Rotl(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void StoreBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Position of the next free bit inside the block.
std::uint32_t BlockPosition(const Sha1Context& context) { return context.bit_count_low % kBlockBits; }

// Unsigned addition wraps, so a sum below the old value means a carry: 0xFFFFFFF8 plus 8 gives 0,
// and the upper half goes up by one.
void AdvanceCount(Sha1Context& context, std::uint32_t bits) {
  const std::uint32_t before = context.bit_count_low;
  context.bit_count_low += bits;
  if (context.bit_count_low < before) ++context.bit_count_high;
}

// Puts `bits` (1 to 8) bits, taken from the top of `byte`, at the current position.
void AppendBits(Sha1Context& context, std::uint8_t byte, std::uint32_t bits) {
  std::uint32_t position = BlockPosition(context);
  for (std::uint32_t i = 0; i < bits; ++i) {
    // Bit 0 of the block is the top bit of word 0, so position 35 is word 1, shift 28. Only 1 bits
    // are written, which relies on the rest of the block being zero.
    if ((byte >> (7 - i)) & 1u) context.block[position / 32] |= 1u << (31 - position % 32);
    ++position;
    AdvanceCount(context, 1);
    if (position == kBlockBits) {
      SHA1_Compress(context);
      position = 0;
    }
  }
}

}  // namespace

void SHA1_Init(Sha1Context& context) {
  for (int i = 0; i < 5; ++i) StoreBigEndian(context.chaining + 4 * i, kSha1Initial[i]);
  context.bit_count_high = 0;
  context.bit_count_low = 0;
  for (auto& word : context.block) word = 0;
}

void SHA1_Compress(Sha1Context& context) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = context.block[t];
  // The 16 message words are stretched to 80, each new one mixed from four earlier ones and
  // rotated by one bit.
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  std::uint32_t h[5];
  for (int i = 0; i < 5; ++i) h[i] = LoadBigEndian(context.chaining + 4 * i);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    // Each group of 20 rounds has its own mixing function and constant.
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  for (int i = 0; i < 5; ++i) StoreBigEndian(context.chaining + 4 * i, h[i]);
  // The next block is filled by OR, so bits left here would corrupt it; the padding also counts on
  // these zeros.
  for (auto& word : context.block) word = 0;
  // The first 16 words are a copy of the message block, which may hold key bytes, as in HmacSha1.
  SecureWipeObject(w);
}

void SHA1_Update(Sha1Context& context, const std::uint8_t* data, std::uint64_t bit_length) {
  std::uint64_t whole_bytes = bit_length / 8;
  // Byte-aligned input goes a byte at a time; anything else a bit at a time.
  if (BlockPosition(context) % 8 == 0) {
    for (; whole_bytes > 0; --whole_bytes, ++data) {
      const std::uint32_t position = BlockPosition(context);
      // The byte goes into its word from the top down: at position 40 that is word 1, shift 16.
      context.block[position / 32] |= std::uint32_t{*data} << (24 - position % 32);
      AdvanceCount(context, 8);
      if (position + 8 == kBlockBits) SHA1_Compress(context);
    }
  } else {
    for (; whole_bytes > 0; --whole_bytes, ++data) AppendBits(context, *data, 8);
  }
  const std::uint32_t tail = static_cast<std::uint32_t>(bit_length % 8);
  // data now points past the whole bytes. With a bit_length of 12, one byte was taken above and
  // the top four bits of the next are taken here. Without a tail, data is not read, so an empty
  // message never touches it.
  if (tail != 0) AppendBits(context, *data, tail);
}

void SHA1_Final(Sha1Context& context, std::span<std::uint8_t, kSha1DigestSize> digest) {
  // The padding: one 1 bit, zeros, and the 64-bit message length in the last two words (a fresh
  // block when fewer than 64 bits remain after the 1 bit).
  const std::uint32_t high = context.bit_count_high;
  // The length is taken before the 1 bit is added, because padding does not count as message.
  const std::uint32_t low = context.bit_count_low;
  std::uint32_t position = BlockPosition(context);
  context.block[position / 32] |= 1u << (31 - position % 32);
  ++position;
  // Words 14 and 15 start at bit 448. A 55-byte message ends at 441 with its 1 bit and fits; a
  // 56-byte one ends at 449, so this block is compressed and the length goes into the zeroed block
  // that follows.
  if (position > 448) {
    SHA1_Compress(context);
  }
  context.block[14] = high;
  context.block[15] = low;
  SHA1_Compress(context);
  for (std::size_t i = 0; i < kSha1DigestSize; ++i) digest[i] = context.chaining[i];
  SecureWipeObject(context);
}

void SHA1_Digest(std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, kSha1DigestSize> digest) {
  Sha1Context context;
  SHA1_Init(context);
  SHA1_Update(context, data.data(), std::uint64_t{data.size()} * 8);
  SHA1_Final(context, digest);
}

}  // namespace qvskf::platform
