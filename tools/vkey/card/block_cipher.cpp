// block_cipher.cpp - SM4 blocks, the command MAC and the PIN key over OpenSSL's EVP interfaces.
#include "card/block_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace vkey::card {
namespace {

// Wraps OpenSSL for the card's access commands: one helper runs a single SM4 block in either
// direction, and the command MAC builds its CBC chain from the encrypting form. The PIN key comes
// from a SHA-1 digest instead. The deleter here frees the cipher context on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool Sm4Block(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in, Block& out,
              bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int written = 0;
  // Padding has to be off: when decrypting with it on, OpenSSL holds the last block back for a
  // final call, which is not made here, and written would be 0 instead of 16.
  const bool ok = EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
                  written == static_cast<int>(out.size());
  return ok;
}

}  // namespace

bool Sm4EncryptBlock(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in, Block& out) {
  return Sm4Block(key, in, out, true);
}

bool Sm4DecryptBlock(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in, Block& out) {
  return Sm4Block(key, in, out, false);
}

bool CommandMac(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                std::span<const std::uint8_t> input, std::array<std::uint8_t, 4>& mac) {
  std::vector<std::uint8_t> padded(input.begin(), input.end());
  // The 0x80 is added even to whole blocks, so 16 input bytes become 32, 20 also become 32, and
  // empty input still gives one block.
  padded.push_back(0x80);
  while (padded.size() % 16 != 0) padded.push_back(0x00);
  Block chain{};
  std::copy(iv.begin(), iv.end(), chain.begin());
  for (std::size_t offset = 0; offset < padded.size(); offset += 16) {
    Block x{};
    // CBC by hand: the chain starts as iv and then holds the previous cipher block.
    for (std::size_t i = 0; i < 16; ++i) x[i] = static_cast<std::uint8_t>(padded[offset + i] ^ chain[i]);
    if (!Sm4EncryptBlock(key, x, chain)) return false;
  }
  std::copy(chain.begin(), chain.begin() + 4, mac.begin());
  return true;
}

bool PinKey(std::span<const std::uint8_t> pin, Block& key) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int size = 0;
  if (EVP_Digest(pin.data(), pin.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != digest.size()) {
    return false;
  }
  std::copy(digest.begin(), digest.begin() + 16, key.begin());
  // The first 16 of these 20 bytes are the key itself, so the local copy is wiped.
  OPENSSL_cleanse(digest.data(), digest.size());
  return true;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vkey::card
