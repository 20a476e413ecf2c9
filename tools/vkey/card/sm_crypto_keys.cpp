// sm_crypto_keys.cpp - SM2 key pairs: generation, range and curve checks, and the conversions
// between the card's byte arrays and OpenSSL's keys and points.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

#include "card/sm_crypto.h"
#include "card/sm_crypto_openssl.h"

namespace vkey::card::sm {

namespace {

// Turns the card's fixed-size SM2 byte arrays into OpenSSL objects and back, and decides which
// keys are acceptable. A public key crosses over in the 0x04 || x || y encoding, and
// PointFromPublicKey settles whether it lies on the curve, so the validity check and both EVP_PKEY
// builders rest on it. Private scalars are held to [1, n - 2] before a point is derived or a key
// is built from them. The curve, the digest and the ciphers are process-wide objects made on first
// use, and failures come back as false or null.
constexpr std::uint8_t kUncompressedPoint = 0x04;
using EncodedPoint = std::array<std::uint8_t, 1 + kSm2PointSize>;

// Fills 65 bytes: the form byte at index 0, x at 1 to 32 and y at 33 to 64. Nothing is checked
// here, so callers either validate the key first or pass the result to the on-curve check.
EncodedPoint EncodePoint(const Sm2PublicKey& key) {
  EncodedPoint encoded{};
  encoded[0] = kUncompressedPoint;
  std::copy(key.x.begin(), key.x.end(), encoded.begin() + 1);
  std::copy(key.y.begin(), key.y.end(), encoded.begin() + 1 + kSm2ScalarSize);
  return encoded;
}

detail::Pkey PkeyFromParams(const OSSL_PARAM* params, int selection) {
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The parameters are only read, and the cast is there because the OpenSSL signature takes a
  // non-const pointer. The new key belongs to the caller, so it goes straight into an owning
  // handle.
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, const_cast<OSSL_PARAM*>(params)) <= 0) return nullptr;
  return detail::Pkey(pkey);
}

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

}  // namespace

void Wipe(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is used because a plain memset of a buffer that is about to die may be
  // optimized away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Sm4Key::Sm4Key(std::span<const std::uint8_t, kSm4KeySize> key) { std::copy(key.begin(), key.end(), bytes.begin()); }

bool RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  // RAND_bytes takes its length as an int, so a larger size would be mangled by the cast below.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

namespace detail {

const EC_GROUP* Sm2Group() {
  // A function-local static is initialized once even when threads race for it. A null result is
  // kept as well: creation is not retried, so every user has to test for null.
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_sm2);
  return group;
}

const EVP_MD* Sm3Md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  return md;
}

const EVP_CIPHER* Sm4EcbCipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  return cipher;
}

const EVP_CIPHER* Sm4CbcCipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  return cipher;
}

Bn BnFromBytes(std::span<const std::uint8_t> bytes) {
  // The bytes are read as a big-endian unsigned number, so leading zeros vanish from the value and
  // BnToScalar has to pad them back. Null means the allocation failed.
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool BnToScalar(const BIGNUM* bn, Scalar& out) {
  return BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

Point PointFromPublicKey(const Sm2PublicKey& key, BN_CTX* ctx) {
  const EC_GROUP* group = Sm2Group();
  if (group == nullptr) return nullptr;
  Point point(EC_POINT_new(group));
  if (!point) return nullptr;
  const EncodedPoint encoded = EncodePoint(key);
  // oct2point refuses a point that is not on the curve.
  if (EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), ctx) != 1) return nullptr;
  // The point at infinity is a group element but has no affine x and y, so it can never be a
  // public key.
  if (EC_POINT_is_at_infinity(group, point.get()) == 1) return nullptr;
  return point;
}

bool PointToPublicKey(const EC_POINT* point, Sm2PublicKey& out, BN_CTX* ctx) {
  const EC_GROUP* group = Sm2Group();
  if (group == nullptr || EC_POINT_is_at_infinity(group, point) == 1) return false;
  EncodedPoint encoded{};
  // The length returned must be the full 65 bytes. Anything else, including the 0 that signals an
  // error, would leave the copies below reading bytes that were not written.
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), ctx) !=
      encoded.size()) {
    return false;
  }
  std::copy(encoded.begin() + 1, encoded.begin() + 1 + kSm2ScalarSize, out.x.begin());
  std::copy(encoded.begin() + 1 + kSm2ScalarSize, encoded.end(), out.y.begin());
  return true;
}

Pkey PkeyFromPublicKey(const Sm2PublicKey& key) {
  if (!Sm2IsValidPublicKey(key)) return nullptr;
  // The builder stores only a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so
  // the array has to outlive that call.
  const EncodedPoint encoded = EncodePoint(key);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return PkeyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY);
}

Pkey PkeyFromKeyPair(const Sm2KeyPair& pair) {
  const Sm2PrivateKey& key = pair.private_key;
  // Each half is checked by itself. A caller that needs to know that the halves belong together
  // has to ask Sm2IsKeyPair.
  if (!Sm2IsValidPrivateKey(key.d) || !Sm2IsValidPublicKey(pair.public_key)) return nullptr;
  const EncodedPoint encoded = EncodePoint(pair.public_key);
  // A secure BIGNUM makes the builder keep its copy of d in memory that is wiped when freed.
  Bn d(BN_secure_new());
  if (!d || BN_bin2bn(key.d.data(), static_cast<int>(key.d.size()), d.get()) == nullptr) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!d || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1) {
    return nullptr;
  }
  // Both d and encoded are still in scope here, as they must be: the builder reads them through
  // the stored pointers only now.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return PkeyFromParams(params.get(), EVP_PKEY_KEYPAIR);
}

}  // namespace detail

bool Sm2IsValidPrivateKey(const Scalar& d) {
  const EC_GROUP* group = detail::Sm2Group();
  if (group == nullptr) return false;
  detail::Bn value = detail::BnFromBytes(d);
  // The order n is owned by the shared group, so the subtraction is done on a copy; changing it in
  // place would corrupt the curve for everyone.
  detail::Bn limit(BN_dup(EC_GROUP_get0_order(group)));
  if (!value || !limit || BN_sub_word(limit.get(), 2) != 1) return false;
  // The signature's s = (1 + d)^-1 (k - r d) needs 1 + d invertible, hence d <= n - 2.
  return !BN_is_zero(value.get()) && BN_cmp(value.get(), limit.get()) <= 0;
}

// A key is valid exactly when PointFromPublicKey can build a point from it. A failed allocation
// therefore also reads as an invalid key.
bool Sm2IsValidPublicKey(const Sm2PublicKey& key) {
  detail::BnCtx ctx(BN_CTX_new());
  if (!ctx) return false;
  return detail::PointFromPublicKey(key, ctx.get()) != nullptr;
}

bool Sm2DerivePublicKey(const Scalar& d, Sm2PublicKey& out) {
  // Besides the range of d, this establishes that the group is not null, which is why the group is
  // used below without a test.
  if (!Sm2IsValidPrivateKey(d)) return false;
  const EC_GROUP* group = detail::Sm2Group();
  detail::BnCtx ctx(BN_CTX_secure_new());
  detail::Bn scalar = detail::BnFromBytes(d);
  if (!ctx || !scalar) return false;
  // Asks OpenSSL for constant-time handling of the secret scalar, so that timing does not depend
  // on its bits.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  detail::Point point(EC_POINT_new(group));
  // The scalar sits in the generator position and the other point and factor are null, so this
  // computes [d]G.
  if (!point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) return false;
  return detail::PointToPublicKey(point.get(), out, ctx.get());
}

// Recomputes [d]G and compares both coordinates with the stored public half. A d outside the valid
// range gives false, since no point is derived for it.
bool Sm2IsKeyPair(const Sm2KeyPair& pair) {
  Sm2PublicKey derived;
  if (!Sm2DerivePublicKey(pair.private_key.d, derived)) return false;
  return CRYPTO_memcmp(derived.x.data(), pair.public_key.x.data(), kSm2ScalarSize) == 0 &&
         CRYPTO_memcmp(derived.y.data(), pair.public_key.y.data(), kSm2ScalarSize) == 0;
}

bool Sm2GenerateKeyPair(Sm2KeyPair& out) {
  detail::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!pkey) return false;
  // These start as null because the && chain below stops at the first failure. The handles then
  // take over whatever was allocated, and they do so before got is tested, so an early return
  // leaks nothing.
  BIGNUM* raw_d = nullptr;
  BIGNUM* raw_x = nullptr;
  BIGNUM* raw_y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) == 1 &&
                   EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &raw_x) == 1 &&
                   EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y) == 1;
  detail::Bn d(raw_d);
  detail::Bn x(raw_x);
  detail::Bn y(raw_y);
  if (!got) return false;
  Sm2KeyPair pair;
  if (!detail::BnToScalar(d.get(), pair.private_key.d) || !detail::BnToScalar(x.get(), pair.public_key.x) ||
      !detail::BnToScalar(y.get(), pair.public_key.y)) {
    return false;
  }
  // OpenSSL draws d from [1, n-1]; the card's range stops at n - 2 (one chance in 2^256).
  if (!Sm2IsValidPrivateKey(pair.private_key.d)) return false;
  // The caller's pair is written only after every step has succeeded, so a failure leaves it as it
  // was.
  out = pair;
  return true;
}

}  // namespace vkey::card::sm
