// software_key.cpp - SM2 keys that are not on a token, held as the other provider's SM2 keys:
// taken in, made, copied, checked and described by it.
#include "software_key.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>

namespace qvskf_provider {
namespace {

// Domain parameters go with every part of an SM2 key: the other provider takes a public or a
// private key only together with its group.
int WithDomain(int selection) { return selection | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS; }

// Carries the arguments through EVP_PKEY_export's untyped callback pointer and brings the new key
// back; whoever ran the export owns `copy`.
struct CopyTarget {
  const ProviderContext* provider;
  int selection;
  EVP_PKEY* copy = nullptr;
};

// Builds the new key while the exported parameters are still at hand. Returning 0 makes the
// surrounding export fail too.
int TakeCopy(const OSSL_PARAM params[], void* arg) {
  auto* target = static_cast<CopyTarget*>(arg);
  target->copy = SoftwareKeyFromParams(*target->provider, target->selection, params);
  return target->copy != nullptr ? 1 : 0;
}

// A context for operations on the held software key; the caller frees it. `key.provider` is read
// without a check, so it must be set.
EVP_PKEY_CTX* SoftwareCtx(const TokenKey& key) {
  return EVP_PKEY_CTX_new_from_pkey(key.provider->libctx, key.software.get(), kOtherProviders);
}

struct GenCtx {
  ProviderContext* provider = nullptr;
  EVP_PKEY_CTX* inner = nullptr;  // the other provider's generation
};

}  // namespace

// The caller owns the key returned. Both the missing provider and a refused import end in null,
// but only the first raises an error here.
EVP_PKEY* SoftwareKeyFromParams(const ProviderContext& provider, int selection, const OSSL_PARAM params[]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(provider.libctx, kGroupName, kOtherProviders);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr) {
    RaiseError(&provider, kReasonNoDefaultProvider, "SM2 keys not on a token are the default provider's: load it too");
  } else if (EVP_PKEY_fromdata_init(ctx) != 1 ||
             EVP_PKEY_fromdata(ctx, &pkey, WithDomain(selection), const_cast<OSSL_PARAM*>(params)) != 1) {
    // Callers judge success by the pointer alone, so a failed import must leave it null.
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// A null `pkey` leaves the key as it was. Otherwise the token session is dropped, so the key no
// longer refers to a token. The result is true even if no public point could be read, as with bare
// parameters; `has_public` tells that.
bool AdoptSoftwareKey(TokenKey& key, EVP_PKEY* pkey) {
  if (pkey == nullptr) return false;
  key.software.reset(pkey, EVP_PKEY_free);
  key.session.reset();
  RefreshSoftwarePoint(key);
  return true;
}

// The steps are chained: if any fails, `has_public` becomes false, and `key.point` must then not
// be used.
void RefreshSoftwarePoint(TokenKey& key) {
  unsigned char encoded[2 * kPointLength];
  std::size_t length = 0;
  key.has_public = key.is_software() &&
                   EVP_PKEY_get_octet_string_param(key.software.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                                   &length) == 1 &&
                   NormalisePoint(encoded, length, key.point);
}

bool SoftwareHasPrivate(const TokenKey& key) {
  if (!key.is_software()) return false;
  BIGNUM* d = nullptr;
  const bool has = EVP_PKEY_get_bn_param(key.software.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1;
  // The number fetched is a copy of the private key, so it is wiped as it is freed; null is
  // accepted.
  BN_clear_free(d);
  return has;
}

// Only a selection with every part is duplicated directly. Any other goes out through an export
// and back in through TakeCopy: the public key alone (0x02) is exported as 0x06, with its group.
EVP_PKEY* CopySoftwareKey(const TokenKey& key, int selection) {
  if (!key.is_software()) return nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_ALL) == OSSL_KEYMGMT_SELECT_ALL) return EVP_PKEY_dup(key.software.get());
  CopyTarget target{key.provider, selection};
  if (EVP_PKEY_export(key.software.get(), WithDomain(selection), TakeCopy, &target) != 1) {
    // The export may report failure after the callback has already made a key.
    EVP_PKEY_free(target.copy);
    return nullptr;
  }
  return target.copy;
}

int ValidateSoftwareKey(const TokenKey& key, int selection, int checktype) {
  EVP_PKEY_CTX* ctx = SoftwareCtx(key);
  if (ctx == nullptr) return 0;
  const bool quick = checktype == OSSL_KEYMGMT_VALIDATE_QUICK_CHECK;
  int ok = 0;
  // Both bits must be set here: with a plain non-zero test, a public key alone would be checked as
  // a pair.
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == OSSL_KEYMGMT_SELECT_KEYPAIR) {
    ok = quick ? EVP_PKEY_pairwise_check(ctx) : EVP_PKEY_check(ctx);
  } else if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
    // EVP has no quick form of the private check, so `checktype` makes no difference here.
    ok = EVP_PKEY_private_check(ctx);
  } else if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    ok = quick ? EVP_PKEY_public_check_quick(ctx) : EVP_PKEY_public_check(ctx);
  } else {
    ok = quick ? EVP_PKEY_param_check_quick(ctx) : EVP_PKEY_param_check(ctx);
  }
  EVP_PKEY_CTX_free(ctx);
  // EVP checks can return negative values, which would count as true to a caller testing for
  // non-zero.
  return ok == 1 ? 1 : 0;
}

// `fallback` is also returned for a null provider or when the manager offers no such list.
const OSSL_PARAM* SoftwareParamList(const ProviderContext* provider, KeyParamList list, const OSSL_PARAM* fallback) {
  EVP_KEYMGMT* keymgmt =
      provider != nullptr ? EVP_KEYMGMT_fetch(provider->libctx, kGroupName, kOtherProviders) : nullptr;
  if (keymgmt == nullptr) return fallback;
  // The lists are the other provider's own, valid while it is loaded.
  const OSSL_PARAM* found = nullptr;
  switch (list) {
    case KeyParamList::kGettable:
      found = EVP_KEYMGMT_gettable_params(keymgmt);
      break;
    case KeyParamList::kSettable:
      found = EVP_KEYMGMT_settable_params(keymgmt);
      break;
    case KeyParamList::kGenSettable:
      found = EVP_KEYMGMT_gen_settable_params(keymgmt);
      break;
  }
  EVP_KEYMGMT_free(keymgmt);
  return found != nullptr ? found : fallback;
}

void* GenInit(void* provctx, int selection, const OSSL_PARAM params[]) {
  auto* provider = static_cast<ProviderContext*>(provctx);
  auto* gen = new (std::nothrow) GenCtx();
  if (gen == nullptr) return nullptr;
  gen->provider = provider;
  gen->inner = EVP_PKEY_CTX_new_from_name(provider->libctx, kGroupName, kOtherProviders);
  // Either half is enough to ask for a key pair; with neither, only parameters are generated.
  const bool keypair = (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0;
  if (gen->inner == nullptr) {
    RaiseError(provider, kReasonNoDefaultProvider,
               "SM2 keys not on a token are made by the default provider: load it too");
  }
  // The operation must be initialised before parameters are set, since the context passes them to
  // the operation under way.
  if (gen->inner == nullptr || (keypair ? EVP_PKEY_keygen_init(gen->inner) : EVP_PKEY_paramgen_init(gen->inner)) != 1 ||
      GenSetParams(gen, params) != 1) {
    GenCleanup(gen);
    return nullptr;
  }
  return gen;
}

// The template's domain parameters are its group (SM2's for a token key).
int GenSetTemplate(void* genctx, void* templ) {
  auto* gen = static_cast<GenCtx*>(genctx);
  const auto* key = static_cast<const TokenKey*>(templ);
  if (gen == nullptr) return 0;
  // No template is not an error: the generation keeps the settings it has.
  if (key == nullptr) return 1;
  char group[64] = "SM2";
  if (key->is_software() && EVP_PKEY_get_utf8_string_param(key->software.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                           sizeof group, nullptr) != 1) {
    return 0;
  }
  // A length of 0 makes OpenSSL measure the string itself, so `group` must be terminated.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  return GenSetParams(gen, params);
}

// Also called by GenInit and GenSetTemplate; null parameters count as success, so GenInit can pass
// on what it was given.
int GenSetParams(void* genctx, const OSSL_PARAM params[]) {
  auto* gen = static_cast<GenCtx*>(genctx);
  if (gen == nullptr) return 0;
  if (params == nullptr) return 1;
  return EVP_PKEY_CTX_set_params(gen->inner, params) == 1 ? 1 : 0;
}

const OSSL_PARAM* GenSettableParams(void*, void* provctx) {
  // Static because the caller keeps using the list after the return.
  static const OSSL_PARAM kNone[] = {OSSL_PARAM_END};
  return SoftwareParamList(static_cast<const ProviderContext*>(provctx), KeyParamList::kGenSettable, kNone);
}

// Runs whichever generation GenInit prepared. The caller owns the TokenKey returned, while the
// context stays alive until GenCleanup. The progress callback is not used.
void* Gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<GenCtx*>(genctx);
  EVP_PKEY* pkey = nullptr;
  if (gen == nullptr || EVP_PKEY_generate(gen->inner, &pkey) != 1) return nullptr;
  auto* key = new (std::nothrow) TokenKey();
  if (key == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  // Needed by later calls: SoftwareCtx and CopySoftwareKey reach the library context through it.
  key->provider = gen->provider;
  AdoptSoftwareKey(*key, pkey);
  return key;
}

// Also the failure path of GenInit, so `inner` may still be null, which the free accepts.
void GenCleanup(void* genctx) {
  auto* gen = static_cast<GenCtx*>(genctx);
  if (gen == nullptr) return;
  EVP_PKEY_CTX_free(gen->inner);
  delete gen;
}

}  // namespace qvskf_provider
