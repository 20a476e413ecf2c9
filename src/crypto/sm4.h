// sm4.h - the library's own SM4 block cipher (GB/T 32907): 128-bit block, 128-bit key,
// 32 rounds. Used by the host-side SM4 export, the secure-messaging builders and the
// authentication steps. Nothing here touches a device or keeps state between calls.
#ifndef QVSKF_CRYPTO_SM4_H
#define QVSKF_CRYPTO_SM4_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace qvskf {

inline constexpr std::size_t kSm4BlockSize = 16;
inline constexpr std::size_t kSm4KeySize = 16;
inline constexpr std::size_t kSm4Rounds = 32;

inline constexpr std::uint32_t kSm4Encrypt = 0;
inline constexpr std::uint32_t kSm4Decrypt = 1;

using Sm4RoundKeys = std::uint32_t[kSm4Rounds];

// The working state of one SM4 operation, always a local of the operation that uses it.
struct Sm4Context {
  std::uint32_t direction = kSm4Encrypt;  // read by SM4_CryptCbc to choose the chaining direction
  Sm4RoundKeys round_keys{};              // in the order in which the rounds use them
};

// Fills the 32 round keys from a 16-byte key (encryption order).
void SM4_SetKey(Sm4Context& context, std::span<const std::uint8_t, kSm4KeySize> key);

// SM4_SetKey, then the round keys reversed so that the same round routine decrypts.
void SM4_SetDecryptKey(Sm4Context& context, std::span<const std::uint8_t, kSm4KeySize> key);

// One block through the 32 rounds; encrypts or decrypts depending only on the key order.
// input and output may be the same block. Runs without secret-dependent memory access where the
// CPU allows it (the secure-messaging keys go through here).
void SM4_CryptBlock(const Sm4RoundKeys& round_keys, const std::uint8_t* input, std::uint8_t* output);

// The whole 16-byte blocks of input, each on its own, into output (input.size() rounded down to
// a multiple of 16; output must have room for them). output may be input.
void SM4_CryptEcb(const Sm4Context& context, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output);

// Cipher-block chaining over the whole blocks of input with a 16-byte IV, in the direction of the
// context. The caller's IV is read, never written. output may be input.
void SM4_CryptCbc(const Sm4Context& context, std::span<const std::uint8_t, kSm4BlockSize> iv,
                  std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

// The driver behind SoftSM4_Crypto: an encryption context when encrypt is true, a decryption
// context otherwise; CBC when an IV is given (non-null), ECB when none is. The context is wiped
// before return.
void SM4_Crypt(std::span<const std::uint8_t> input, std::span<const std::uint8_t, kSm4KeySize> key,
               const std::uint8_t* iv, bool encrypt, std::span<std::uint8_t> output);

}  // namespace qvskf

#endif  // QVSKF_CRYPTO_SM4_H
