// key.cpp - SM2 points, and a token key's public half as a software key, for verification and
// encryption.
#include "key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>

namespace qvskf_provider {

// Parses a point with OpenSSL's EC code and writes it back uncompressed, and builds an EVP_PKEY
// from a point held in that form. NormalisePoint accepts only a finite point on the curve that
// comes out at exactly 65 bytes: a 33-byte compressed input grows to 65.
bool NormalisePoint(const unsigned char* in, size_t length, std::uint8_t out[kPointLength]) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
  const bool ok =
      point != nullptr && EC_POINT_oct2point(group, point, in, length, nullptr) == 1 &&
      EC_POINT_is_at_infinity(group, point) == 0 && EC_POINT_is_on_curve(group, point, nullptr) == 1 &&
      EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out, kPointLength, nullptr) == kPointLength;
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return ok;
}

// The caller owns one reference and must release it with EVP_PKEY_free: a software key gets its
// count raised, a token key's is newly built.
EVP_PKEY* PublicPkey(const TokenKey& key) {
  if (key.is_software()) return EVP_PKEY_up_ref(key.software.get()) == 1 ? key.software.get() : nullptr;
  if (!key.has_public || key.provider == nullptr) return nullptr;
  // The OSSL_PARAM constructors take non-const pointers, hence local copies of the constant name
  // and point.
  char group[sizeof kGroupName];
  std::memcpy(group, kGroupName, sizeof group);
  std::uint8_t point[kPointLength];
  std::memcpy(point, key.point, sizeof point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(key.provider->libctx, kGroupName, kOtherProviders);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

}  // namespace qvskf_provider
