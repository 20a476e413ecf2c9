// Independent SM4 and SHA-1 from OpenSSL 3 (EVP), to check the library's own against.
#ifndef QVSKF_TESTS_UNIT_CRYPTO_OPENSSL_REFERENCE_H
#define QVSKF_TESTS_UNIT_CRYPTO_OPENSSL_REFERENCE_H

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/hex.h"

namespace qvskf::testing {

// SM4-ECB (iv empty) or SM4-CBC without padding.
inline Bytes OpenSslSm4(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& input) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc();
  // One block of slack over the input, so the buffer has storage even when the input is empty. The
  // resize at the end cuts it back to the bytes OpenSSL reported.
  Bytes out(input.size() + 16);
  int len1 = 0;
  int len2 = 0;
  // The chain stops at the first step that fails, yet control still reaches the free below, so the
  // context is released before the throw. With padding off, input that is not whole 16-byte blocks
  // fails in EVP_CipherFinal_ex and ends in the exception.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len1, input.data(), static_cast<int>(input.size())) ==
                1 &&
            EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL SM4 failed");
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

inline Bytes OpenSslSha1(const std::uint8_t* data, std::size_t size) {
  Bytes digest(20);
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    throw std::runtime_error("OpenSSL SHA-1 failed");
  }
  return digest;
}

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_UNIT_CRYPTO_OPENSSL_REFERENCE_H
