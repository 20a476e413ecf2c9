// The SIMD SM4 engines for x86-64: several blocks at once, one 32-bit word of each block per
// register lane (the blocks are transposed on load), the S-box evaluated through AESENCLAST.
//
// AESENCLAST with a zero round key computes ShiftRows(SubBytes(state)). SM4's S-box is
// Post(AesSbox(Pre(x))) for two affine maps (see sm4_tables.h), so one S-box layer for sixteen
// bytes is: Pre by two nibble shuffles, a byte shuffle that undoes the ShiftRows to come,
// AESENCLAST, Post by two nibble shuffles. Nothing indexes memory with data, so these engines
// run in time independent of keys and data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/sm4_engine.h"
#include "crypto/sm4_tables.h"
#include "platform/secure_wipe.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVSKF_SM4_X86 1
#include <immintrin.h>
#endif

namespace qvskf::sm4 {

// ---- A compile-time proof that the affine maps turn the AES S-box into SM4's ----------------
namespace {

constexpr std::uint8_t GfMultiplyAes(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) product ^= a;
    const bool carry = (a & 0x80) != 0;
    a = static_cast<std::uint8_t>(a << 1);
    if (carry) a ^= 0x1B;
    b >>= 1;
  }
  return product;
}

// The AES S-box as a table: inverses through powers of the generator 3, then the affine map.
constexpr std::array<std::uint8_t, 256> MakeAesSbox() {
  std::array<std::uint8_t, 256> power{};  // power[i] = 3^i
  std::array<std::uint8_t, 256> log{};
  std::uint8_t value = 1;
  for (int i = 0; i < 255; ++i) {
    power[static_cast<std::size_t>(i)] = value;
    log[value] = static_cast<std::uint8_t>(i);
    value = GfMultiplyAes(value, 3);
  }
  std::array<std::uint8_t, 256> sbox{};
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t inverse =
        x == 0 ? 0
               : power[static_cast<std::size_t>((255 - log[static_cast<std::size_t>(x)]) % 255)];
    std::uint8_t out = 0x63;
    for (int i = 0; i < 8; ++i) {
      const int bit = ((inverse >> i) ^ (inverse >> ((i + 4) % 8)) ^ (inverse >> ((i + 5) % 8)) ^
                       (inverse >> ((i + 6) % 8)) ^ (inverse >> ((i + 7) % 8))) &
                      1;
      out = static_cast<std::uint8_t>(out ^ (bit << i));
    }
    sbox[static_cast<std::size_t>(x)] = out;
  }
  return sbox;
}

constexpr bool AffineDecompositionHolds() {
  constexpr std::array<std::uint8_t, 256> aes_sbox = MakeAesSbox();
  if (aes_sbox[0x00] != 0x63 || aes_sbox[0x01] != 0x7C || aes_sbox[0x53] != 0xED) return false;
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t pre = kPreAffineLow[static_cast<std::size_t>(x & 0x0F)] ^
                             kPreAffineHigh[static_cast<std::size_t>(x >> 4)];
    const std::uint8_t aes = aes_sbox[pre];
    const std::uint8_t post = kPostAffineLow[aes & 0x0F] ^ kPostAffineHigh[aes >> 4];
    if (post != kSbox[static_cast<std::size_t>(x)]) return false;
  }
  return true;
}
static_assert(AffineDecompositionHolds(), "SM4 S-box is not Post(AesSbox(Pre(x)))");

}  // namespace

#if defined(QVSKF_SM4_X86)

bool CpuHasAesNiAvx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0 && __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

bool CpuHasAesNiAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0 && __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

namespace {

#define QVSKF_AVX __attribute__((target("aes,avx"), always_inline)) inline
#define QVSKF_AVX_FN __attribute__((target("aes,avx")))
#define QVSKF_AVX2 __attribute__((target("aes,avx2"), always_inline)) inline
#define QVSKF_AVX2_FN __attribute__((target("aes,avx2")))

// Byte shuffles, for one 128-bit lane.
alignas(16) constexpr std::uint8_t kByteSwapWords[16] = {3,  2,  1, 0, 7,  6,  5,  4,
                                                         11, 10, 9, 8, 15, 14, 13, 12};
// Row r of the AES state is rotated left by r bytes by ShiftRows; this puts each byte where
// that rotation brings it back.
alignas(16) constexpr std::uint8_t kInverseShiftRows[16] = {0, 13, 10, 7,  4,  1, 14, 11,
                                                            8, 5,  2,  15, 12, 9, 6,  3};
alignas(16) constexpr std::uint8_t kRotate8[16] = {3,  0, 1, 2,  7,  4,  5,  6,
                                                   11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr std::uint8_t kRotate16[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                                    10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr std::uint8_t kRotate24[16] = {1, 2,  3,  0, 5,  6,  7,  4,
                                                    9, 10, 11, 8, 13, 14, 15, 12};

// ---- 128-bit registers: four blocks per group ----

struct Constants128 {
  __m128i nibble, pre_low, pre_high, post_low, post_high, inverse_shift_rows, rotate8, rotate16,
      rotate24, byte_swap;
};

QVSKF_AVX __m128i Load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QVSKF_AVX Constants128 MakeConstants128() {
  Constants128 c;
  c.nibble = _mm_set1_epi8(0x0F);
  c.pre_low = Load128(kPreAffineLow.data());
  c.pre_high = Load128(kPreAffineHigh.data());
  c.post_low = Load128(kPostAffineLow.data());
  c.post_high = Load128(kPostAffineHigh.data());
  c.inverse_shift_rows = Load128(kInverseShiftRows);
  c.rotate8 = Load128(kRotate8);
  c.rotate16 = Load128(kRotate16);
  c.rotate24 = Load128(kRotate24);
  c.byte_swap = Load128(kByteSwapWords);
  return c;
}

QVSKF_AVX __m128i Affine128(__m128i x, __m128i low_table, __m128i high_table, __m128i nibble) {
  const __m128i low = _mm_and_si128(x, nibble);
  const __m128i high = _mm_and_si128(_mm_srli_epi32(x, 4), nibble);
  return _mm_xor_si128(_mm_shuffle_epi8(low_table, low), _mm_shuffle_epi8(high_table, high));
}

QVSKF_AVX __m128i Sbox128(__m128i x, const Constants128& c) {
  __m128i y = Affine128(x, c.pre_low, c.pre_high, c.nibble);
  y = _mm_shuffle_epi8(y, c.inverse_shift_rows);
  y = _mm_aesenclast_si128(y, _mm_setzero_si128());
  return Affine128(y, c.post_low, c.post_high, c.nibble);
}

// L(t) = t ^ (t <<< 2) ^ (t <<< 10) ^ (t <<< 18) ^ (t <<< 24)
//      = t ^ (t <<< 24) ^ ((t ^ (t <<< 8) ^ (t <<< 16)) <<< 2).
QVSKF_AVX __m128i Linear128(__m128i t, const Constants128& c) {
  const __m128i a = _mm_xor_si128(
      t, _mm_xor_si128(_mm_shuffle_epi8(t, c.rotate8), _mm_shuffle_epi8(t, c.rotate16)));
  const __m128i a2 = _mm_or_si128(_mm_slli_epi32(a, 2), _mm_srli_epi32(a, 30));
  return _mm_xor_si128(_mm_xor_si128(t, _mm_shuffle_epi8(t, c.rotate24)), a2);
}

QVSKF_AVX void Transpose128(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// G groups of four blocks, interleaved so that one group's AESENCLAST latency hides behind
// the others' shuffles.
template <std::size_t G>
QVSKF_AVX_FN void Crypt128(const Sm4RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
  const Constants128 c = MakeConstants128();
  __m128i x0[G], x1[G], x2[G], x3[G];
  for (std::size_t g = 0; g < G; ++g) {
    const std::uint8_t* p = in + g * 4 * kSm4BlockSize;
    x0[g] = _mm_shuffle_epi8(Load128(p), c.byte_swap);
    x1[g] = _mm_shuffle_epi8(Load128(p + 16), c.byte_swap);
    x2[g] = _mm_shuffle_epi8(Load128(p + 32), c.byte_swap);
    x3[g] = _mm_shuffle_epi8(Load128(p + 48), c.byte_swap);
    Transpose128(x0[g], x1[g], x2[g], x3[g]);
  }
  for (std::size_t r = 0; r < kSm4Rounds; r += 4) {
    const __m128i k0 = _mm_set1_epi32(static_cast<int>(rk[r]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i x = _mm_xor_si128(_mm_xor_si128(x1[g], x2[g]), _mm_xor_si128(x3[g], k0));
      x0[g] = _mm_xor_si128(x0[g], Linear128(Sbox128(x, c), c));
    }
    const __m128i k1 = _mm_set1_epi32(static_cast<int>(rk[r + 1]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i x = _mm_xor_si128(_mm_xor_si128(x2[g], x3[g]), _mm_xor_si128(x0[g], k1));
      x1[g] = _mm_xor_si128(x1[g], Linear128(Sbox128(x, c), c));
    }
    const __m128i k2 = _mm_set1_epi32(static_cast<int>(rk[r + 2]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i x = _mm_xor_si128(_mm_xor_si128(x3[g], x0[g]), _mm_xor_si128(x1[g], k2));
      x2[g] = _mm_xor_si128(x2[g], Linear128(Sbox128(x, c), c));
    }
    const __m128i k3 = _mm_set1_epi32(static_cast<int>(rk[r + 3]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m128i x = _mm_xor_si128(_mm_xor_si128(x0[g], x1[g]), _mm_xor_si128(x2[g], k3));
      x3[g] = _mm_xor_si128(x3[g], Linear128(Sbox128(x, c), c));
    }
  }
  // The output words are the last four in reverse order.
  for (std::size_t g = 0; g < G; ++g) {
    Transpose128(x3[g], x2[g], x1[g], x0[g]);
    std::uint8_t* p = out + g * 4 * kSm4BlockSize;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(x3[g], c.byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_shuffle_epi8(x2[g], c.byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_shuffle_epi8(x1[g], c.byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_shuffle_epi8(x0[g], c.byte_swap));
  }
}

// ---- 256-bit registers: eight blocks per group ----
// Each 128-bit half is a lane of its own for the shuffles and unpacks, so the half-register
// tables are broadcast and the transpose works within each half: the low half holds the even
// blocks of a group of eight, the high half the odd ones.

struct Constants256 {
  __m256i nibble, pre_low, pre_high, post_low, post_high, inverse_shift_rows, rotate8, rotate16,
      rotate24, byte_swap;
};

QVSKF_AVX2 __m256i Broadcast256(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

QVSKF_AVX2 __m256i Load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QVSKF_AVX2 Constants256 MakeConstants256() {
  Constants256 c;
  c.nibble = _mm256_set1_epi8(0x0F);
  c.pre_low = Broadcast256(kPreAffineLow.data());
  c.pre_high = Broadcast256(kPreAffineHigh.data());
  c.post_low = Broadcast256(kPostAffineLow.data());
  c.post_high = Broadcast256(kPostAffineHigh.data());
  c.inverse_shift_rows = Broadcast256(kInverseShiftRows);
  c.rotate8 = Broadcast256(kRotate8);
  c.rotate16 = Broadcast256(kRotate16);
  c.rotate24 = Broadcast256(kRotate24);
  c.byte_swap = Broadcast256(kByteSwapWords);
  return c;
}

QVSKF_AVX2 __m256i Affine256(__m256i x, __m256i low_table, __m256i high_table, __m256i nibble) {
  const __m256i low = _mm256_and_si256(x, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), nibble);
  return _mm256_xor_si256(_mm256_shuffle_epi8(low_table, low),
                          _mm256_shuffle_epi8(high_table, high));
}

QVSKF_AVX2 __m256i Sbox256(__m256i x, const Constants256& c) {
  __m256i y = Affine256(x, c.pre_low, c.pre_high, c.nibble);
  y = _mm256_shuffle_epi8(y, c.inverse_shift_rows);
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_aesenclast_si128(_mm256_castsi256_si128(y), zero);
  const __m128i high = _mm_aesenclast_si128(_mm256_extracti128_si256(y, 1), zero);
  y = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  return Affine256(y, c.post_low, c.post_high, c.nibble);
}

QVSKF_AVX2 __m256i Linear256(__m256i t, const Constants256& c) {
  const __m256i a = _mm256_xor_si256(
      t, _mm256_xor_si256(_mm256_shuffle_epi8(t, c.rotate8), _mm256_shuffle_epi8(t, c.rotate16)));
  const __m256i a2 = _mm256_or_si256(_mm256_slli_epi32(a, 2), _mm256_srli_epi32(a, 30));
  return _mm256_xor_si256(_mm256_xor_si256(t, _mm256_shuffle_epi8(t, c.rotate24)), a2);
}

QVSKF_AVX2 void Transpose256(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
  const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
  const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
  r0 = _mm256_unpacklo_epi64(t0, t1);
  r1 = _mm256_unpackhi_epi64(t0, t1);
  r2 = _mm256_unpacklo_epi64(t2, t3);
  r3 = _mm256_unpackhi_epi64(t2, t3);
}

template <std::size_t G>
QVSKF_AVX2_FN void Crypt256(const Sm4RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
  const Constants256 c = MakeConstants256();
  __m256i x0[G], x1[G], x2[G], x3[G];
  for (std::size_t g = 0; g < G; ++g) {
    const std::uint8_t* p = in + g * 8 * kSm4BlockSize;
    x0[g] = _mm256_shuffle_epi8(Load256(p), c.byte_swap);
    x1[g] = _mm256_shuffle_epi8(Load256(p + 32), c.byte_swap);
    x2[g] = _mm256_shuffle_epi8(Load256(p + 64), c.byte_swap);
    x3[g] = _mm256_shuffle_epi8(Load256(p + 96), c.byte_swap);
    Transpose256(x0[g], x1[g], x2[g], x3[g]);
  }
  for (std::size_t r = 0; r < kSm4Rounds; r += 4) {
    const __m256i k0 = _mm256_set1_epi32(static_cast<int>(rk[r]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m256i x =
          _mm256_xor_si256(_mm256_xor_si256(x1[g], x2[g]), _mm256_xor_si256(x3[g], k0));
      x0[g] = _mm256_xor_si256(x0[g], Linear256(Sbox256(x, c), c));
    }
    const __m256i k1 = _mm256_set1_epi32(static_cast<int>(rk[r + 1]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m256i x =
          _mm256_xor_si256(_mm256_xor_si256(x2[g], x3[g]), _mm256_xor_si256(x0[g], k1));
      x1[g] = _mm256_xor_si256(x1[g], Linear256(Sbox256(x, c), c));
    }
    const __m256i k2 = _mm256_set1_epi32(static_cast<int>(rk[r + 2]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m256i x =
          _mm256_xor_si256(_mm256_xor_si256(x3[g], x0[g]), _mm256_xor_si256(x1[g], k2));
      x2[g] = _mm256_xor_si256(x2[g], Linear256(Sbox256(x, c), c));
    }
    const __m256i k3 = _mm256_set1_epi32(static_cast<int>(rk[r + 3]));
    for (std::size_t g = 0; g < G; ++g) {
      const __m256i x =
          _mm256_xor_si256(_mm256_xor_si256(x0[g], x1[g]), _mm256_xor_si256(x2[g], k3));
      x3[g] = _mm256_xor_si256(x3[g], Linear256(Sbox256(x, c), c));
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    Transpose256(x3[g], x2[g], x1[g], x0[g]);
    std::uint8_t* p = out + g * 8 * kSm4BlockSize;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(x3[g], c.byte_swap));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32),
                        _mm256_shuffle_epi8(x2[g], c.byte_swap));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64),
                        _mm256_shuffle_epi8(x1[g], c.byte_swap));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 96),
                        _mm256_shuffle_epi8(x0[g], c.byte_swap));
  }
}

inline constexpr std::size_t kGroup128 = 4;  // blocks per 128-bit register group
inline constexpr std::size_t kGroup256 = 8;
// Each round waits for the one before it (about twenty cycles through the S-box and L), so
// throughput comes from independent groups in flight: four was the best measured on AES-NI/AVX2
// hardware; more spill registers without gaining.
inline constexpr std::size_t kWideGroups = 4;    // 32 blocks per wide call
inline constexpr std::size_t kNarrowGroups = 4;  // 16 blocks per narrow call

// Two or three blocks: a zero-padded group on the stack, wiped afterwards (it may hold a PIN
// block or a key). (One block alone takes the serial path, which is faster for one.)
void CryptPartialGroup(const Sm4RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) {
  std::array<std::uint8_t, kGroup128 * kSm4BlockSize> group{};
  std::memcpy(group.data(), in, blocks * kSm4BlockSize);
  Crypt128<1>(rk, group.data(), group.data());
  std::memcpy(out, group.data(), blocks * kSm4BlockSize);
  SecureWipe(group.data(), group.size());
}

}  // namespace

void SimdCryptBlocks(bool wide, const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                     std::uint8_t* output, std::size_t blocks) {
  std::size_t done = 0;
  if (wide) {
    for (; done + kWideGroups * kGroup256 <= blocks; done += kWideGroups * kGroup256) {
      Crypt256<kWideGroups>(round_keys, input + done * kSm4BlockSize,
                            output + done * kSm4BlockSize);
    }
    if (done + kGroup256 <= blocks) {
      Crypt256<1>(round_keys, input + done * kSm4BlockSize, output + done * kSm4BlockSize);
      done += kGroup256;
    }
  } else {
    for (; done + kNarrowGroups * kGroup128 <= blocks; done += kNarrowGroups * kGroup128) {
      Crypt128<kNarrowGroups>(round_keys, input + done * kSm4BlockSize,
                              output + done * kSm4BlockSize);
    }
  }
  for (; done + kGroup128 <= blocks; done += kGroup128) {
    Crypt128<1>(round_keys, input + done * kSm4BlockSize, output + done * kSm4BlockSize);
  }
  if (done + 1 == blocks) {
    SerialCryptBlock(round_keys, input + done * kSm4BlockSize, output + done * kSm4BlockSize);
  } else if (done < blocks) {
    CryptPartialGroup(round_keys, input + done * kSm4BlockSize, output + done * kSm4BlockSize,
                      blocks - done);
  }
}

void SimdExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  SerialExpandKey(key, round_keys);
}

void SimdExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                               const std::uint8_t* input, std::uint8_t* output) {
  SerialExpandKeyEncryptBlock(key, round_keys, input, output);
}

#else  // no SIMD engine on this build

bool CpuHasAesNiAvx() { return false; }
bool CpuHasAesNiAvx2() { return false; }
void SimdCryptBlocks(bool, const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                     std::uint8_t* output, std::size_t blocks) {
  TableCryptBlocks(round_keys, input, output, blocks);
}
void SimdExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  TableExpandKey(key, round_keys);
}
void SimdExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                               const std::uint8_t* input, std::uint8_t* output) {
  TableExpandKey(key, round_keys);
  TableCryptBlock(round_keys, input, output);
}

#endif

}  // namespace qvskf::sm4
