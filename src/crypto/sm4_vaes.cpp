// The SM4 engine for CPUs with VAES and AVX2: eight blocks per 256-bit register as in the
// AES-NI/AVX2 engine, but the S-box layer of a whole register is one 256-bit AESENCLAST instead
// of two 128-bit ones and the lane shuffling around them, and more register groups are kept in
// flight. The words are kept mapped through A (sm4_mapped_tables.h) from load to store, which
// takes the input affine map out of every round and does the output map and the linear layer in
// one set of nibble lookups (two parts looked up, the third their XOR): the byte-shuffle units,
// which bound the speed, do 9 operations a round instead of 12, and a round is about 22
// instructions instead of 27. CBC decryption is done inside the kernel: each plaintext is XORed
// with the ciphertext before it as it is stored, without a copy or a second pass.
//
// Like the other SIMD engines it indexes no memory with data, so it runs in time independent
// of keys and data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/sm4_engine.h"
#include "crypto/sm4_mapped_tables.h"
#include "crypto/sm4_tables.h"
#include "platform/secure_wipe.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVSKF_SM4_VAES 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qvskf::sm4 {

#if defined(QVSKF_SM4_VAES)

namespace {

// XCR0 through XGETBV (as bytes, so that no function here needs the XSAVE target).
std::uint64_t ReadXcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

bool ProbeVaesAvx2() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool aes = (ecx & bit_AES) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  if (!aes || !osxsave || !avx) return false;
  // The operating system must save and restore the XMM and YMM state (XCR0 bits 1 and 2).
  if ((ReadXcr0() & 0x6) != 0x6) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = (ebx & bit_AVX2) != 0;
  const bool vaes = (ecx & (1u << 9)) != 0;  // CPUID.(EAX=7,ECX=0):ECX bit 9
  return avx2 && vaes;
}

#define QVSKF_VAES __attribute__((target("aes,avx2,vaes"), always_inline)) inline
#define QVSKF_VAES_FN __attribute__((target("aes,avx2,vaes")))

// Byte shuffles within each 128-bit half (the same tables as the 128-bit engines).
alignas(16) constexpr std::uint8_t kByteSwapWords[16] = {3,  2,  1, 0, 7,  6,  5,  4,
                                                         11, 10, 9, 8, 15, 14, 13, 12};
alignas(16) constexpr std::uint8_t kInverseShiftRows[16] = {0, 13, 10, 7,  4,  1, 14, 11,
                                                            8, 5,  2,  15, 12, 9, 6,  3};
alignas(16) constexpr std::uint8_t kRotate8[16] = {3,  0, 1, 2,  7,  4,  5,  6,
                                                   11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr std::uint8_t kRotate16[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                                    10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr std::uint8_t kRotate24[16] = {1, 2,  3,  0, 5,  6,  7,  4,
                                                    9, 10, 11, 8, 13, 14, 15, 12};

struct Constants {
  __m256i nibble, inverse_shift_rows, rotate8, rotate16, rotate24, byte_swap;
  // The words mapped through A (sm4_mapped_tables.h): the map, its inverse, and the two parts
  // of A(L(Post(y))) that are looked up (the third is their XOR).
  __m256i map_low, map_high, unmap_low, unmap_high, part_low[2], part_high[2];
};

QVSKF_VAES __m256i Broadcast(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

QVSKF_VAES __m256i Load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QVSKF_VAES void Store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

QVSKF_VAES Constants MakeConstants() {
  Constants c;
  c.nibble = _mm256_set1_epi8(0x0F);
  c.inverse_shift_rows = Broadcast(kInverseShiftRows);
  c.rotate8 = Broadcast(kRotate8);
  c.rotate16 = Broadcast(kRotate16);
  c.rotate24 = Broadcast(kRotate24);
  c.byte_swap = Broadcast(kByteSwapWords);
  c.map_low = Broadcast(mapped::kMapA.low.data());
  c.map_high = Broadcast(mapped::kMapA.high.data());
  c.unmap_low = Broadcast(mapped::kMapAInverse.low.data());
  c.unmap_high = Broadcast(mapped::kMapAInverse.high.data());
  for (std::size_t i = 0; i < 2; ++i) {
    c.part_low[i] = Broadcast(mapped::kRoundParts[i].low.data());
    c.part_high[i] = Broadcast(mapped::kRoundParts[i].high.data());
  }
  return c;
}

// A(L(Post(AesSbox(ShiftRows^-1(x))))) on eight mapped words of eight blocks at once: the
// round function's output, mapped, from the mapped S-box input (the XOR of three mapped words
// and A(rk) ^ 0x23..).
QVSKF_VAES __m256i MappedRoundT(__m256i x, const Constants& c) {
  x = _mm256_shuffle_epi8(x, c.inverse_shift_rows);
  const __m256i y = _mm256_aesenclast_epi128(x, _mm256_setzero_si256());
  const __m256i low = _mm256_and_si256(y, c.nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(y, 4), c.nibble);
  const __m256i p0 = _mm256_xor_si256(_mm256_shuffle_epi8(c.part_low[0], low),
                                      _mm256_shuffle_epi8(c.part_high[0], high));
  const __m256i p1 = _mm256_xor_si256(_mm256_shuffle_epi8(c.part_low[1], low),
                                      _mm256_shuffle_epi8(c.part_high[1], high));
  const __m256i p3 = _mm256_xor_si256(p0, p1);
  return _mm256_xor_si256(
      _mm256_xor_si256(p0, _mm256_shuffle_epi8(p3, c.rotate24)),
      _mm256_xor_si256(_mm256_shuffle_epi8(p1, c.rotate8), _mm256_shuffle_epi8(p1, c.rotate16)));
}

// A byte-wise map through its two nibble tables.
QVSKF_VAES __m256i MapBytes(__m256i x, __m256i low_table, __m256i high_table, __m256i nibble) {
  return _mm256_xor_si256(
      _mm256_shuffle_epi8(low_table, _mm256_and_si256(x, nibble)),
      _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi32(x, 4), nibble)));
}

// The four words of eight blocks, one register per word position: the low half of each
// register holds blocks 0, 2, 4, 6 of the group and the high half blocks 1, 3, 5, 7 (the
// unpacks work within each half).
QVSKF_VAES void Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
  const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
  const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
  r0 = _mm256_unpacklo_epi64(t0, t1);
  r1 = _mm256_unpackhi_epi64(t0, t1);
  r2 = _mm256_unpacklo_epi64(t2, t3);
  r3 = _mm256_unpackhi_epi64(t2, t3);
}

inline constexpr std::size_t kGroupBlocks = 8;  // blocks per group of four registers
inline constexpr std::size_t kGroupBytes = kGroupBlocks * kSm4BlockSize;

// G groups of eight blocks through the 32 rounds. Each round of a group waits for the one
// before it, so the groups are interleaved round by round: one group's AESENCLAST and shuffles
// run while the others wait. With cbc_chain non-null the result is XORed with the ciphertext
// before each block (cbc_chain for the first) as it is stored, and cbc_chain receives the last
// ciphertext block; the input is read completely before the first store, so in may be out.
// entering[i] is round key i as it enters the mapped S-box input: A(rk(i)) ^ 0x23...
template <std::size_t G>
QVSKF_VAES_FN void CryptGroups(const std::uint32_t* entering, const std::uint8_t* in,
                               std::uint8_t* out, std::uint8_t* cbc_chain) {
  const Constants c = MakeConstants();
  __m256i x0[G], x1[G], x2[G], x3[G];
  for (std::size_t g = 0; g < G; ++g) {
    const std::uint8_t* p = in + g * kGroupBytes;
    x0[g] = _mm256_shuffle_epi8(Load(p), c.byte_swap);
    x1[g] = _mm256_shuffle_epi8(Load(p + 32), c.byte_swap);
    x2[g] = _mm256_shuffle_epi8(Load(p + 64), c.byte_swap);
    x3[g] = _mm256_shuffle_epi8(Load(p + 96), c.byte_swap);
    Transpose(x0[g], x1[g], x2[g], x3[g]);
    x0[g] = MapBytes(x0[g], c.map_low, c.map_high, c.nibble);
    x1[g] = MapBytes(x1[g], c.map_low, c.map_high, c.nibble);
    x2[g] = MapBytes(x2[g], c.map_low, c.map_high, c.nibble);
    x3[g] = MapBytes(x3[g], c.map_low, c.map_high, c.nibble);
  }
  // Round by round over all groups, so that the groups in flight are independent. Rounds r and
  // r + 1 share x2 ^ x3, rounds r + 2 and r + 3 share x0 ^ x1.
  __m256i shared[G];
  for (std::size_t r = 0; r < kSm4Rounds; r += 4) {
    const __m256i k0 = _mm256_set1_epi32(static_cast<int>(entering[r]));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      shared[g] = _mm256_xor_si256(x2[g], x3[g]);
      x0[g] = _mm256_xor_si256(
          x0[g], MappedRoundT(_mm256_xor_si256(shared[g], _mm256_xor_si256(x1[g], k0)), c));
    }
    const __m256i k1 = _mm256_set1_epi32(static_cast<int>(entering[r + 1]));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      x1[g] = _mm256_xor_si256(
          x1[g], MappedRoundT(_mm256_xor_si256(shared[g], _mm256_xor_si256(x0[g], k1)), c));
    }
    const __m256i k2 = _mm256_set1_epi32(static_cast<int>(entering[r + 2]));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      shared[g] = _mm256_xor_si256(x0[g], x1[g]);
      x2[g] = _mm256_xor_si256(
          x2[g], MappedRoundT(_mm256_xor_si256(shared[g], _mm256_xor_si256(x3[g], k2)), c));
    }
    const __m256i k3 = _mm256_set1_epi32(static_cast<int>(entering[r + 3]));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      x3[g] = _mm256_xor_si256(
          x3[g], MappedRoundT(_mm256_xor_si256(shared[g], _mm256_xor_si256(x2[g], k3)), c));
    }
  }
  // The output words are the last four in reverse order.
  for (std::size_t g = 0; g < G; ++g) {
    x0[g] = MapBytes(x0[g], c.unmap_low, c.unmap_high, c.nibble);
    x1[g] = MapBytes(x1[g], c.unmap_low, c.unmap_high, c.nibble);
    x2[g] = MapBytes(x2[g], c.unmap_low, c.unmap_high, c.nibble);
    x3[g] = MapBytes(x3[g], c.unmap_low, c.unmap_high, c.nibble);
    Transpose(x3[g], x2[g], x1[g], x0[g]);
    x3[g] = _mm256_shuffle_epi8(x3[g], c.byte_swap);
    x2[g] = _mm256_shuffle_epi8(x2[g], c.byte_swap);
    x1[g] = _mm256_shuffle_epi8(x1[g], c.byte_swap);
    x0[g] = _mm256_shuffle_epi8(x0[g], c.byte_swap);
  }
  if (cbc_chain != nullptr) {
    // Each 32-byte store covers two blocks; the ciphertexts before them start 16 bytes earlier.
    const __m256i first = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cbc_chain))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), 1);
    for (std::size_t g = 0; g < G; ++g) {
      const std::uint8_t* p = in + g * kGroupBytes;
      x3[g] = _mm256_xor_si256(x3[g], g == 0 ? first : Load(p - 16));
      x2[g] = _mm256_xor_si256(x2[g], Load(p + 16));
      x1[g] = _mm256_xor_si256(x1[g], Load(p + 48));
      x0[g] = _mm256_xor_si256(x0[g], Load(p + 80));
    }
    std::memcpy(cbc_chain, in + G * kGroupBytes - kSm4BlockSize, kSm4BlockSize);
  }
  for (std::size_t g = 0; g < G; ++g) {
    std::uint8_t* p = out + g * kGroupBytes;
    Store(p, x3[g]);
    Store(p + 32, x2[g]);
    Store(p + 64, x1[g]);
    Store(p + 96, x0[g]);
  }
}

// Eight groups (64 blocks) per call. A round of one group is a chain of about twenty dependent
// instructions; with the groups interleaved round by round the shuffle units stay busy. On the
// measured VAES hardware (AMD, 1 MiB ECB, before the words were mapped) four groups ran at
// 1.04 GB/s, six at 1.11, eight at 1.17; mapped, six and eight both give about 12x OpenSSL. The
// state that does not fit in the sixteen registers lives in L1 at no visible cost.
inline constexpr std::size_t kGroups = 8;
inline constexpr std::size_t kCallBlocks = kGroups * kGroupBlocks;

// The whole groups of eight of `blocks`, wide calls first; returns the number of blocks done.
std::size_t CryptWholeGroups(const Sm4RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out,
                             std::size_t blocks, std::uint8_t* cbc_chain) {
  if (blocks < kGroupBlocks) return 0;
  // The round keys as they enter the mapped S-box input, once per call; wiped afterwards.
  std::array<std::uint32_t, kSm4Rounds> entering;
  for (std::size_t i = 0; i < kSm4Rounds; ++i) {
    entering[i] = mapped::MapWord(rk[i], mapped::MapA) ^ mapped::kPreConstantWord;
  }
  std::size_t done = 0;
  for (; done + kCallBlocks <= blocks; done += kCallBlocks) {
    CryptGroups<kGroups>(entering.data(), in + done * kSm4BlockSize, out + done * kSm4BlockSize,
                         cbc_chain);
  }
  // The last one to seven groups in one call, so that they too run side by side.
  const std::size_t groups = (blocks - done) / kGroupBlocks;
  const std::uint32_t* keys = entering.data();
  const std::uint8_t* rest_in = in + done * kSm4BlockSize;
  std::uint8_t* rest_out = out + done * kSm4BlockSize;
  switch (groups) {
    case 1:
      CryptGroups<1>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 2:
      CryptGroups<2>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 3:
      CryptGroups<3>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 4:
      CryptGroups<4>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 5:
      CryptGroups<5>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 6:
      CryptGroups<6>(keys, rest_in, rest_out, cbc_chain);
      break;
    case 7:
      CryptGroups<7>(keys, rest_in, rest_out, cbc_chain);
      break;
    default:
      break;
  }
  done += groups * kGroupBlocks;
  SecureWipe(entering.data(), sizeof entering);
  return done;
}

}  // namespace

bool CpuHasVaesAvx2() {
  static const bool has = ProbeVaesAvx2();
  return has;
}

std::size_t VaesCryptBlocks(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                            std::uint8_t* output, std::size_t blocks) {
  return CryptWholeGroups(round_keys, input, output, blocks, nullptr);
}

std::size_t VaesCbcDecryptBlocks(const Sm4RoundKeys& round_keys, std::uint8_t* chain,
                                 const std::uint8_t* input, std::uint8_t* output,
                                 std::size_t blocks) {
  return CryptWholeGroups(round_keys, input, output, blocks, chain);
}

#else  // no VAES engine on this build

bool CpuHasVaesAvx2() { return false; }
std::size_t VaesCryptBlocks(const Sm4RoundKeys&, const std::uint8_t*, std::uint8_t*, std::size_t) {
  return 0;
}
std::size_t VaesCbcDecryptBlocks(const Sm4RoundKeys&, std::uint8_t*, const std::uint8_t*,
                                 std::uint8_t*, std::size_t) {
  return 0;
}

#endif

}  // namespace qvskf::sm4
