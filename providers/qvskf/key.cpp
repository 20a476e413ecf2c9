// key.cpp - a token key's public half as a software key, for verification and encryption.
#include "key.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

namespace qvskf_provider {

// Builds a new software EVP_PKEY from the group name and the stored point, so that public-key work
// can run in another provider. Both are copied to local arrays because the OSSL_PARAM constructors
// take non-const pointers. The caller frees the result; a missing point or provider, or a failed
// OpenSSL step, gives null.
EVP_PKEY* PublicPkey(const TokenKey& key) {
  if (!key.has_public || key.provider == nullptr) return nullptr;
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
