// The portable SM4 core: one round is four lookups in the round-function tables.
#include <cstddef>
#include <cstdint>

#include "platform/secure_wipe.h"
#include "crypto/sm4_engine.h"
#include "crypto/sm4_tables.h"

namespace qvskf::sm4 {
namespace {

inline std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void StoreBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t RoundT(std::uint32_t a) {
  return kRoundTable[0][a >> 24] ^ kRoundTable[1][(a >> 16) & 0xFF] ^
         kRoundTable[2][(a >> 8) & 0xFF] ^ kRoundTable[3][a & 0xFF];
}

// N blocks side by side: their rounds are independent, so the lookups of one block fill the
// load latency of the others.
template <std::size_t N>
inline void CryptGroup(const Sm4RoundKeys& rk, const std::uint8_t* input, std::uint8_t* output) {
  std::uint32_t x0[N], x1[N], x2[N], x3[N];
  for (std::size_t n = 0; n < N; ++n) {
    const std::uint8_t* in = input + n * kSm4BlockSize;
    x0[n] = LoadBigEndian(in);
    x1[n] = LoadBigEndian(in + 4);
    x2[n] = LoadBigEndian(in + 8);
    x3[n] = LoadBigEndian(in + 12);
  }
  for (std::size_t r = 0; r < kSm4Rounds; r += 4) {
    for (std::size_t n = 0; n < N; ++n) x0[n] ^= RoundT(x1[n] ^ x2[n] ^ x3[n] ^ rk[r]);
    for (std::size_t n = 0; n < N; ++n) x1[n] ^= RoundT(x2[n] ^ x3[n] ^ x0[n] ^ rk[r + 1]);
    for (std::size_t n = 0; n < N; ++n) x2[n] ^= RoundT(x3[n] ^ x0[n] ^ x1[n] ^ rk[r + 2]);
    for (std::size_t n = 0; n < N; ++n) x3[n] ^= RoundT(x0[n] ^ x1[n] ^ x2[n] ^ rk[r + 3]);
  }
  // The output is the last four words in reverse order.
  for (std::size_t n = 0; n < N; ++n) {
    std::uint8_t* out = output + n * kSm4BlockSize;
    StoreBigEndian(out, x3[n]);
    StoreBigEndian(out + 4, x2[n]);
    StoreBigEndian(out + 8, x1[n]);
    StoreBigEndian(out + 12, x0[n]);
  }
}

// Keeps the compiler from re-associating a chain of XORs: on the serial path the order decides
// the dependency chain.
#if defined(__GNUC__) || defined(__clang__)
#define QVSKF_SM4_PIN(value) __asm__("" : "+r"(value))
#else
#define QVSKF_SM4_PIN(value) static_cast<void>(0)
#endif

// One round on the serial path. The T input of the next round is
//   a' = (older1' ^ older2' ^ key') ^ (target ^ T(a)),
// and everything but T(a) is known before this round's lookups start, so it is folded into one
// value first. The lookups whose index costs one instruction (bytes 0 and 3) meet it first;
// the two that cost two instructions (bytes 1 and 2) join last.
inline void SerialRound(std::uint32_t& a, std::uint32_t& target, std::uint32_t next_older1,
                        std::uint32_t next_older2, std::uint32_t next_key) {
  std::uint32_t early = next_older1 ^ next_older2 ^ next_key ^ target;
  QVSKF_SM4_PIN(early);
  std::uint32_t outer = kRoundTable[0][a >> 24] ^ kRoundTable[3][a & 0xFF];
  QVSKF_SM4_PIN(outer);
  std::uint32_t inner = kRoundTable[1][(a >> 16) & 0xFF] ^ kRoundTable[2][(a >> 8) & 0xFF];
  QVSKF_SM4_PIN(inner);
  std::uint32_t partial = early ^ outer;
  QVSKF_SM4_PIN(partial);
  target ^= outer ^ inner;
  a = partial ^ inner;
}

inline constexpr std::size_t kTableGroup = 4;

}  // namespace

void TableCryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                     std::uint8_t* output) {
  CryptGroup<1>(round_keys, input, output);
}

void TableCryptBlocks(const Sm4RoundKeys& round_keys, const std::uint8_t* input,
                      std::uint8_t* output, std::size_t blocks) {
  std::size_t done = 0;
  for (; done + kTableGroup <= blocks; done += kTableGroup) {
    CryptGroup<kTableGroup>(round_keys, input + done * kSm4BlockSize,
                            output + done * kSm4BlockSize);
  }
  for (; done < blocks; ++done) {
    CryptGroup<1>(round_keys, input + done * kSm4BlockSize, output + done * kSm4BlockSize);
  }
}

void TableCbcEncrypt(const Sm4RoundKeys& rk, std::uint8_t* chain, const std::uint8_t* input,
                     std::uint8_t* output, std::size_t blocks) {
  // The chain block stays in registers from one block to the next: each block waits for the
  // one before it, so the loop is as fast as its dependency chain.
  std::uint32_t c0 = LoadBigEndian(chain), c1 = LoadBigEndian(chain + 4);
  std::uint32_t c2 = LoadBigEndian(chain + 8), c3 = LoadBigEndian(chain + 12);
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* in = input + i * kSm4BlockSize;
    std::uint32_t x0 = c0 ^ LoadBigEndian(in), x1 = c1 ^ LoadBigEndian(in + 4);
    std::uint32_t x2 = c2 ^ LoadBigEndian(in + 8), x3 = c3 ^ LoadBigEndian(in + 12);
    // rk[32] does not exist: the T input computed after the last round is never used.
    std::uint32_t a = x1 ^ x2 ^ x3 ^ rk[0];
    for (std::size_t r = 0; r < kSm4Rounds - 4; r += 4) {
      SerialRound(a, x0, x2, x3, rk[r + 1]);
      SerialRound(a, x1, x3, x0, rk[r + 2]);
      SerialRound(a, x2, x0, x1, rk[r + 3]);
      SerialRound(a, x3, x1, x2, rk[r + 4]);
    }
    SerialRound(a, x0, x2, x3, rk[29]);
    SerialRound(a, x1, x3, x0, rk[30]);
    SerialRound(a, x2, x0, x1, rk[31]);
    SerialRound(a, x3, x1, x2, 0);
    c0 = x3;
    c1 = x2;
    c2 = x1;
    c3 = x0;
    std::uint8_t* out = output + i * kSm4BlockSize;
    StoreBigEndian(out, c0);
    StoreBigEndian(out + 4, c1);
    StoreBigEndian(out + 8, c2);
    StoreBigEndian(out + 12, c3);
  }
  StoreBigEndian(chain, c0);
  StoreBigEndian(chain + 4, c1);
  StoreBigEndian(chain + 8, c2);
  StoreBigEndian(chain + 12, c3);
}

void TableExpandKey(const std::uint8_t* key, Sm4RoundKeys& round_keys) {
  std::uint32_t k[4];
  for (std::size_t i = 0; i < 4; ++i) k[i] = LoadBigEndian(key + 4 * i) ^ kFk[i];
  for (std::size_t i = 0; i < kSm4Rounds; ++i) {
    const std::uint32_t next =
        k[i % 4] ^ KeyLinear(SubstituteWord(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]));
    k[i % 4] = next;
    round_keys[i] = next;
  }
  SecureWipe(k, sizeof(k));
}

}  // namespace qvskf::sm4
