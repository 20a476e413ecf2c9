// block_cipher.h - the few primitives the access commands need: one SM4 block each way, the
// command MAC and the PIN key (all through OpenSSL). Card randomness is sm::RandomBytes.
#ifndef VKEY_CARD_BLOCK_CIPHER_H
#define VKEY_CARD_BLOCK_CIPHER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vkey::card {

using Block = std::array<std::uint8_t, 16>;

// SM4 of one 16-byte block under a 16-byte key (ECB, no padding). False only if OpenSSL fails.
[[nodiscard]] bool Sm4EncryptBlock(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in,
                                   Block& out);
[[nodiscard]] bool Sm4DecryptBlock(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in,
                                   Block& out);

// The command MAC of the protected commands: the input, then 0x80 and zero bytes up to a whole
// number of blocks, SM4-CBC under key from iv; the first 4 bytes of the last block.
[[nodiscard]] bool CommandMac(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                              std::span<const std::uint8_t> input, std::array<std::uint8_t, 4>& mac);

// The key a PIN protects its commands with: the first 16 bytes of the SHA-1 of its characters.
[[nodiscard]] bool PinKey(std::span<const std::uint8_t> pin, Block& key);

// Compares without leaking, through timing, where two secrets first differ.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vkey::card

#endif  // VKEY_CARD_BLOCK_CIPHER_H
