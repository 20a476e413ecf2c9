// The serial SM4 paths of the SIMD engines on x86-64: the key expansion and one block on its
// own. Both are chains of 32 dependent steps, so what counts is the latency of one step, not
// the throughput; and like the wide kernels they index no memory with data.
//
// Three things make a step short:
//   - Each word is broadcast to all four lanes of a register. Such an AES state holds one byte
//     value per row, which ShiftRows leaves as it is: AESENCLAST with a zero key is then just
//     the AES S-box on each byte, with no shuffle before it.
//   - The words are kept mapped through A (sm4_mapped_tables.h): no affine map is left between
//     the XOR of a round's words and AESENCLAST, and what comes out of AESENCLAST becomes the
//     mapped new word through nibble lookups, byte rotations and a shallow XOR tree.
// The words are mapped back through the inverse of A where they leave (round keys, the block).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/sm4_engine.h"
#include "crypto/sm4_mapped_tables.h"
#include "crypto/sm4_tables.h"
#include "platform/secure_wipe.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVSKF_SM4_X86_SERIAL 1
#include <immintrin.h>
#endif

namespace qvskf::sm4 {

using namespace mapped;

#if defined(QVSKF_SM4_X86_SERIAL)

namespace {

#define QVSKF_SERIAL __attribute__((target("aes,avx"), always_inline)) inline
#define QVSKF_SERIAL_FN __attribute__((target("aes,avx")))

// Word rotations by 8, 16 and 24 bits, as byte shuffles within each 32-bit lane.
alignas(16) constexpr std::uint8_t kRotate8[16] = {3,  0, 1, 2,  7,  4,  5,  6,
                                                   11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr std::uint8_t kRotate16[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                                    10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr std::uint8_t kRotate24[16] = {1, 2,  3,  0, 5,  6,  7,  4,
                                                    9, 10, 11, 8, 13, 14, 15, 12};

QVSKF_SERIAL __m128i Load(const std::uint8_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

QVSKF_SERIAL __m128i Broadcast(std::uint32_t word) {
  return _mm_set1_epi32(static_cast<int>(word));
}

struct Nibbles {
  __m128i low, high;
};

QVSKF_SERIAL Nibbles Split(__m128i x) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  return {_mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi32(x, 4), mask)};
}

QVSKF_SERIAL __m128i Apply(const NibbleTables& tables, const Nibbles& n) {
  return _mm_xor_si128(_mm_shuffle_epi8(Load(tables.low.data()), n.low),
                       _mm_shuffle_epi8(Load(tables.high.data()), n.high));
}

QVSKF_SERIAL __m128i Rotate(__m128i x, const std::uint8_t* shuffle) {
  return _mm_shuffle_epi8(x, Load(shuffle));
}

// The AES S-box on every byte (the state is broadcast, so ShiftRows changes nothing).
QVSKF_SERIAL __m128i AesSbox(__m128i x) { return _mm_aesenclast_si128(x, _mm_setzero_si128()); }

// Keeps the compiler from re-associating an XOR tree: it would otherwise finish the new word
// first and XOR the known words into it afterwards, one more step on the chain.
#define QVSKF_SM4_PIN_VECTOR(value) __asm__("" : "+x"(value))

// known ^ p0 ^ (p1 <<< 8) ^ (p2 <<< 16) ^ (p3 <<< 24) as a tree of depth two after the
// rotations (known ^ p0 is ready one step earlier).
QVSKF_SERIAL __m128i XorRotatedParts(__m128i known, __m128i p0, __m128i p1, __m128i p2,
                                     __m128i p3) {
  __m128i first = _mm_xor_si128(known, p0);
  QVSKF_SM4_PIN_VECTOR(first);
  __m128i left = _mm_xor_si128(first, Rotate(p3, kRotate24));
  QVSKF_SM4_PIN_VECTOR(left);
  __m128i right = _mm_xor_si128(Rotate(p1, kRotate8), Rotate(p2, kRotate16));
  QVSKF_SM4_PIN_VECTOR(right);
  return _mm_xor_si128(left, right);
}

// known ^ A(L(Post(y))).
QVSKF_SERIAL __m128i XorRoundStep(const Nibbles& y, __m128i known) {
  const __m128i p0 = Apply(kRoundParts[0], y);
  const __m128i p1 = Apply(kRoundParts[1], y);
  return XorRotatedParts(known, p0, p1, p1, _mm_xor_si128(p0, p1));
}

// known ^ A(L'(Post(y))).
QVSKF_SERIAL __m128i XorKeyStep(const Nibbles& y, __m128i known) {
  return XorRotatedParts(known, Apply(kKeyParts[0], y), Apply(kKeyParts[1], y),
                         Apply(kKeyParts[2], y), Apply(kKeyParts[3], y));
}

QVSKF_SERIAL __m128i Mapped(std::uint32_t word) { return Apply(kMapA, Split(Broadcast(word))); }

QVSKF_SERIAL __m128i PreConstant() { return _mm_set1_epi8(static_cast<char>(kPreConstant)); }

// A constant word broadcast by a load (no shuffle unit).
QVSKF_SERIAL __m128i BroadcastConstant(const std::uint32_t& word) {
  return _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(&word)));
}

QVSKF_SERIAL __m128i LoadWords(const std::uint32_t* words) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
}

inline std::uint32_t LoadWord(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Lane j of the result is lane j of words[j] (four broadcast words into one register).
QVSKF_SERIAL __m128i Gather(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  return _mm_blend_epi16(_mm_blend_epi16(w0, w1, 0x0C), _mm_blend_epi16(w2, w3, 0xC0), 0xF0);
}

// Four round keys at once, from their mapped forms (byte-wise, so the lanes do not matter).
QVSKF_SERIAL void StoreUnmapped(std::uint32_t* round_keys, __m128i mapped) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys), Apply(kMapAInverse, Split(mapped)));
}

// The key expansion, mapped: k[j % 4] = A(K(j)) of the four most recent words; step i makes
// K(i + 4) = K(i) ^ L'(S(K(i + 1) ^ K(i + 2) ^ K(i + 3) ^ CK(i))), round key i.
struct KeyChain {
  __m128i k[4];
  __m128i input;  // the AES S-box input of the next step
};

QVSKF_SERIAL void KeyChainStart(KeyChain& chain, const std::uint8_t* key) {
  for (std::size_t i = 0; i < 4; ++i) chain.k[i] = Mapped(LoadWord(key + 4 * i) ^ kFk[i]);
  chain.input = _mm_xor_si128(_mm_xor_si128(chain.k[1], chain.k[2]),
                              _mm_xor_si128(chain.k[3], BroadcastConstant(kMappedCk[0])));
}

// Step i (slot = i % 4, a constant so that the words stay in registers); returns A(round key
// i). With D = K(i + 2) ^ K(i + 3) ^ CK(i + 1), the next input is D ^ K(i) ^ L'(..), and the
// new word is that input ^ D, one XOR off the chain.
template <std::size_t kSlot>
QVSKF_SERIAL __m128i KeyChainStep(KeyChain& chain, std::size_t i) {
  const Nibbles y = Split(AesSbox(chain.input));
  // After the last step the constant read is CK(0)'s, and the input is not used.
  __m128i d = _mm_xor_si128(_mm_xor_si128(chain.k[(kSlot + 2) % 4], chain.k[(kSlot + 3) % 4]),
                            BroadcastConstant(kMappedCk[(i + 1) % kSm4Rounds]));
  QVSKF_SM4_PIN_VECTOR(d);
  __m128i known = _mm_xor_si128(d, chain.k[kSlot]);
  QVSKF_SM4_PIN_VECTOR(known);
  chain.input = XorKeyStep(y, known);
  chain.k[kSlot] = _mm_xor_si128(chain.input, d);
  return chain.k[kSlot];
}

// One block, mapped: x[j % 4] = A(X(j)); round i makes
// X(i + 4) = X(i) ^ T(X(i + 1) ^ X(i + 2) ^ X(i + 3) ^ rk(i)). A round key enters as
// A(rk) ^ 0x23.., the S-box's constant folded in.
struct BlockChain {
  __m128i x[4];
  __m128i input;  // the AES S-box input of the next round
};

QVSKF_SERIAL void BlockChainStart(BlockChain& chain, const std::uint8_t* in, __m128i first_key) {
  for (std::size_t i = 0; i < 4; ++i) chain.x[i] = Mapped(LoadWord(in + 4 * i));
  chain.input =
      _mm_xor_si128(_mm_xor_si128(chain.x[1], chain.x[2]), _mm_xor_si128(chain.x[3], first_key));
}

// Round i (slot = i % 4); next_key is the entering form of round key i + 1 (unused after the
// last round). The same split of the XOR as in the key expansion.
template <std::size_t kSlot>
QVSKF_SERIAL void BlockChainRound(BlockChain& chain, __m128i next_key) {
  const Nibbles y = Split(AesSbox(chain.input));
  __m128i d =
      _mm_xor_si128(_mm_xor_si128(chain.x[(kSlot + 2) % 4], chain.x[(kSlot + 3) % 4]), next_key);
  QVSKF_SM4_PIN_VECTOR(d);
  __m128i known = _mm_xor_si128(d, chain.x[kSlot]);
  QVSKF_SM4_PIN_VECTOR(known);
  chain.input = XorRoundStep(y, known);
  chain.x[kSlot] = _mm_xor_si128(chain.input, d);
}

// The output is X(35), X(34), X(33), X(32), each big-endian.
QVSKF_SERIAL void BlockChainFinish(const BlockChain& chain, std::uint8_t* out) {
  alignas(16) static constexpr std::uint8_t kByteSwapWords[16] = {3,  2,  1, 0, 7,  6,  5,  4,
                                                                  11, 10, 9, 8, 15, 14, 13, 12};
  const __m128i words =
      Apply(kMapAInverse, Split(Gather(chain.x[3], chain.x[2], chain.x[1], chain.x[0])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Rotate(words, kByteSwapWords));
}

}  // namespace

QVSKF_SERIAL_FN void SerialExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  KeyChain chain;
  KeyChainStart(chain, key);
  for (std::size_t i = 0; i < kSm4Rounds; i += 4) {
    const __m128i k0 = KeyChainStep<0>(chain, i);
    const __m128i k1 = KeyChainStep<1>(chain, i + 1);
    const __m128i k2 = KeyChainStep<2>(chain, i + 2);
    const __m128i k3 = KeyChainStep<3>(chain, i + 3);
    StoreUnmapped(round_keys + i, Gather(k0, k1, k2, k3));
  }
}

QVSKF_SERIAL_FN void SerialCryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                                      std::uint8_t* output) {
  // Round keys i to i + 3 enter four at a time; each pass also maps the next four, for its last
  // round's look-ahead.
  const __m128i pre = PreConstant();
  __m128i keys = _mm_xor_si128(Apply(kMapA, Split(LoadWords(round_keys))), pre);
  BlockChain chain;
  BlockChainStart(chain, input, _mm_shuffle_epi32(keys, 0x00));
  for (std::size_t i = 0; i < kSm4Rounds; i += 4) {
    const __m128i next_keys =
        i + 4 < kSm4Rounds ? _mm_xor_si128(Apply(kMapA, Split(LoadWords(round_keys + i + 4))), pre)
                           : keys;
    BlockChainRound<0>(chain, _mm_shuffle_epi32(keys, 0x55));
    BlockChainRound<1>(chain, _mm_shuffle_epi32(keys, 0xAA));
    BlockChainRound<2>(chain, _mm_shuffle_epi32(keys, 0xFF));
    BlockChainRound<3>(chain, _mm_shuffle_epi32(next_keys, 0x00));
    keys = next_keys;
  }
  BlockChainFinish(chain, output);
}

// The block's round i waits only for round key i, so the two chains run side by side: each
// pass of the loop makes round keys i + 1 to i + 4 and runs rounds i to i + 3.
// With round_keys null the round keys are not stored (a one-block call needs none afterwards).
QVSKF_SERIAL void ExpandKeyEncryptBlock(const std::uint8_t* key, std::uint32_t* round_keys,
                                        const std::uint8_t* input, std::uint8_t* output) {
  const __m128i pre = PreConstant();
  KeyChain keys;
  KeyChainStart(keys, key);
  __m128i k0 = KeyChainStep<0>(keys, 0);
  BlockChain block;
  BlockChainStart(block, input, _mm_xor_si128(k0, pre));
  for (std::size_t i = 0; i < kSm4Rounds; i += 4) {
    const __m128i k1 = KeyChainStep<1>(keys, i + 1);
    BlockChainRound<0>(block, _mm_xor_si128(k1, pre));
    const __m128i k2 = KeyChainStep<2>(keys, i + 2);
    BlockChainRound<1>(block, _mm_xor_si128(k2, pre));
    const __m128i k3 = KeyChainStep<3>(keys, i + 3);
    BlockChainRound<2>(block, _mm_xor_si128(k3, pre));
    if (round_keys != nullptr) StoreUnmapped(round_keys + i, Gather(k0, k1, k2, k3));
    // Round key i + 4, which the last pass does not need.
    if (i + 4 < kSm4Rounds) k0 = KeyChainStep<0>(keys, i + 4);
    BlockChainRound<3>(block, _mm_xor_si128(k0, pre));
  }
  BlockChainFinish(block, output);
}

QVSKF_SERIAL_FN void SerialExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                                                 const std::uint8_t* input, std::uint8_t* output) {
  ExpandKeyEncryptBlock(key, round_keys, input, output);
}

// Decryption needs the last round key first, so the two chains run one after the other; the
// round keys stay mapped in between (in a local, wiped afterwards) instead of being mapped back
// and mapped again.
QVSKF_SERIAL void ExpandKeyDecryptBlock(const std::uint8_t* key, const std::uint8_t* input,
                                        std::uint8_t* output) {
  const __m128i pre = PreConstant();
  alignas(16) std::array<std::uint32_t, kSm4Rounds> entering;
  KeyChain keys;
  KeyChainStart(keys, key);
  for (std::size_t i = 0; i < kSm4Rounds; i += 4) {
    const __m128i k0 = KeyChainStep<0>(keys, i);
    const __m128i k1 = KeyChainStep<1>(keys, i + 1);
    const __m128i k2 = KeyChainStep<2>(keys, i + 2);
    const __m128i k3 = KeyChainStep<3>(keys, i + 3);
    _mm_store_si128(reinterpret_cast<__m128i*>(entering.data() + i),
                    _mm_xor_si128(Gather(k0, k1, k2, k3), pre));
  }
  // Round i of decryption uses round key 31 - i; after the last round the key read is round
  // key 31's again, and what it enters is not used.
  BlockChain block;
  BlockChainStart(block, input, BroadcastConstant(entering[31]));
  for (std::size_t i = 0; i < kSm4Rounds; i += 4) {
    BlockChainRound<0>(block, BroadcastConstant(entering[30 - i]));
    BlockChainRound<1>(block, BroadcastConstant(entering[29 - i]));
    BlockChainRound<2>(block, BroadcastConstant(entering[28 - i]));
    BlockChainRound<3>(block, BroadcastConstant(entering[(59 - i) % kSm4Rounds]));
  }
  BlockChainFinish(block, output);
  SecureWipe(entering.data(), sizeof entering);
}

QVSKF_SERIAL_FN void SerialCryptOneBlock(const std::uint8_t* key, bool encrypt,
                                         const std::uint8_t* input, std::uint8_t* output) {
  if (encrypt) {
    ExpandKeyEncryptBlock(key, nullptr, input, output);
  } else {
    ExpandKeyDecryptBlock(key, input, output);
  }
}

#else  // no SIMD engine on this build

void SerialExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  TableExpandKey(key, round_keys);
}
void SerialCryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                      std::uint8_t* output) {
  TableCryptBlock(round_keys, input, output);
}
void SerialExpandKeyEncryptBlock(const std::uint8_t* key, Sm4RoundKeys& round_keys,
                                 const std::uint8_t* input, std::uint8_t* output) {
  TableExpandKey(key, round_keys);
  TableCryptBlock(round_keys, input, output);
}
void SerialCryptOneBlock(const std::uint8_t* key, bool encrypt, const std::uint8_t* input,
                         std::uint8_t* output) {
  Sm4RoundKeys round_keys;
  TableExpandKey(key, round_keys);
  if (!encrypt) std::reverse(std::begin(round_keys), std::end(round_keys));
  TableCryptBlock(round_keys, input, output);
  SecureWipe(round_keys, sizeof round_keys);
}

#endif

}  // namespace qvskf::sm4
