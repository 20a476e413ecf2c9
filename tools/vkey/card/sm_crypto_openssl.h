// sm_crypto_openssl.h - owning handles and conversions shared by the sm_crypto files (not part
// of the card's interface).
#ifndef VKEY_CARD_SM_CRYPTO_OPENSSL_H
#define VKEY_CARD_SM_CRYPTO_OPENSSL_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <span>

#include "card/sm_crypto.h"

namespace vkey::card::sm::detail {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The SM2 curve, built once and never freed (it is immutable and shared by every caller).
const EC_GROUP* Sm2Group();

// SM3 and the SM4 modes, fetched from OpenSSL's providers once and never freed: an EVP_sm3() or
// EVP_sm4_cbc() handed to an init is fetched again on every init.
const EVP_MD* Sm3Md();
const EVP_CIPHER* Sm4EcbCipher();
const EVP_CIPHER* Sm4CbcCipher();

Bn BnFromBytes(std::span<const std::uint8_t> bytes);
// Big-endian, left-padded to 32 bytes; false when the value does not fit.
bool BnToScalar(const BIGNUM* bn, Scalar& out);

// The point (x, y), checked to lie on the curve; null otherwise.
Point PointFromPublicKey(const Sm2PublicKey& key, BN_CTX* ctx);
bool PointToPublicKey(const EC_POINT* point, Sm2PublicKey& out, BN_CTX* ctx);

// EVP keys of the SM2 type: a public key, or a key pair as given (d checked for its range, the
// public half for lying on the curve, not for being [d]G).
Pkey PkeyFromPublicKey(const Sm2PublicKey& key);
Pkey PkeyFromKeyPair(const Sm2KeyPair& pair);

}  // namespace vkey::card::sm::detail

#endif  // VKEY_CARD_SM_CRYPTO_OPENSSL_H
