// sha1.h - the library's one SHA-1 (FIPS 180-4). Platform-free, at the bottom so that both floors
// use it: the device half's proof to a key served over TCP (HMAC-SHA1, vkey_proof.h) and the core,
// which turns a PIN into a secure-messaging key.
#ifndef QVSKF_PLATFORM_SHA1_H
#define QVSKF_PLATFORM_SHA1_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace qvskf::platform {

inline constexpr std::size_t kSha1DigestSize = 20;

// The working state of one SHA-1 computation: SHA1_Init, any SHA1_Update, then SHA1_Final.
struct Sha1Context {
  std::uint8_t chaining[kSha1DigestSize]{};  // H0..H4, each 4 bytes big-endian
  std::uint32_t bit_count_high = 0;          // message bits fed so far, upper half
  std::uint32_t bit_count_low = 0;           // lower half; its carry goes into the upper half
  std::uint32_t block[16]{};                 // the block being filled, first byte most significant
};

// Starts a computation: the FIPS 180-4 initial value, a zero bit count and an empty block.
void SHA1_Init(Sha1Context& context);

// Appends bit_length message bits from data, the most significant bit of each byte first,
// compressing each time 512 bits have gathered. data holds at least ceil(bit_length / 8) bytes.
void SHA1_Update(Sha1Context& context, const std::uint8_t* data, std::uint64_t bit_length);

// One compression of the 16-word block into the chaining value; the block is zero afterwards.
void SHA1_Compress(Sha1Context& context);

// Pads what was fed, writes the 20-byte digest and wipes the context (it needs SHA1_Init again).
void SHA1_Final(Sha1Context& context, std::span<std::uint8_t, kSha1DigestSize> digest);

// SHA-1 of data into a 20-byte digest. The context is wiped before return.
void SHA1_Digest(std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, kSha1DigestSize> digest);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_SHA1_H
