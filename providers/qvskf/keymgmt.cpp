// keymgmt.cpp - SM2 keys: the public part is imported and exported as OpenSSL's own SM2 key
// manager does (so encoders, certificates and key matching work across providers); a token's
// private key is never exported. A key that is not on a token is a software key, made and
// described by the other provider's SM2 (software_key.h).
#include "keymgmt.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "software_key.h"

namespace qvskf_provider {
namespace {

// Manages SM2 key objects for OpenSSL: creating, copying, loading, importing, exporting and
// describing them. An imported key is a bare public point, while a loaded one is copied from a
// registered key and may also share its token session, which is what makes has_private true. The
// address of a registered key travels through OpenSSL as opaque bytes, and KeyLoad accepts it only
// while it is listed in g_references. This mutex guards that set, so a key must be registered
// before the load and unregistered before it is destroyed.
std::mutex g_references_mutex;
// Holds bare addresses without owning the keys. Registering a key twice keeps one entry, so one
// unregister removes it.
std::set<const TokenKey*> g_references;

void* KeyNew(void* provctx) {
  auto* key = new (std::nothrow) TokenKey();
  if (key != nullptr) key->provider = static_cast<ProviderContext*>(provctx);
  return key;
}

// Drops this object's share of the session; other copies of the key keep theirs.
void KeyFree(void* keydata) { delete static_cast<TokenKey*>(keydata); }

void* KeyDup(const void* keydata, int selection) {
  const auto* from = static_cast<const TokenKey*>(keydata);
  if (from == nullptr) return nullptr;
  if (from->is_software()) {
    EVP_PKEY* copy = CopySoftwareKey(*from, selection);
    auto* key = copy != nullptr ? new (std::nothrow) TokenKey() : nullptr;
    if (key == nullptr) {
      EVP_PKEY_free(copy);
      return nullptr;
    }
    key->provider = from->provider;
    AdoptSoftwareKey(*key, copy);
    return key;
  }
  auto* key = new (std::nothrow) TokenKey(*from);
  if (key == nullptr) return nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0) key->session.reset();
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 && key->session == nullptr) key->has_public = false;
  return key;
}

void* KeyLoad(const void* reference, size_t reference_size) {
  // The reference is the pointer value itself, so its size must be that of a pointer, 8 bytes on a
  // 64-bit platform.
  if (reference == nullptr || reference_size != sizeof(const TokenKey*)) return nullptr;
  const TokenKey* from = nullptr;
  std::memcpy(&from, reference, sizeof from);
  // Held until the copy is made, so that another thread cannot unregister and destroy the source
  // key halfway through.
  std::lock_guard<std::mutex> lock(g_references_mutex);
  if (g_references.count(from) == 0) return nullptr;  // not one the store is handing over now
  return new (std::nothrow) TokenKey(*from);
}

int KeyHas(const void* keydata, int selection) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_private() && !SoftwareHasPrivate(*key)) {
    return 0;
  }
  return 1;  // the domain parameters are the SM2 curve's, always
}

// A token key is valid as the card holds it; a software key is checked by its provider.
int KeyValidate(const void* keydata, int selection, int checktype) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (key == nullptr) return 0;
  return key->is_software() ? ValidateSoftwareKey(*key, selection, checktype) : 1;
}

int KeyMatch(const void* keydata1, const void* keydata2, int selection) {
  const auto* a = static_cast<const TokenKey*>(keydata1);
  const auto* b = static_cast<const TokenKey*>(keydata2);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;  // same curve
  if (a->is_software() && b->is_software() && (!a->has_public || !b->has_public)) {
    return EVP_PKEY_eq(a->software.get(), b->software.get()) == 1 ? 1 : 0;  // private halves only
  }
  // A token's private key is known by its public key: both name the same pair.
  return a->has_public && b->has_public && std::memcmp(a->point, b->point, kPointLength) == 0 ? 1 : 0;
}

// Any key OpenSSL hands over (EVP_PKEY_fromdata, a copy from another provider's key manager)
// becomes a software key; a token key takes nothing in.
int KeyImport(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<TokenKey*>(keydata);
  if (key == nullptr || key->has_private()) return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME); p != nullptr) {
    const char* group = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &group) != 1 || std::strcmp(group, kGroupName) != 0) return 0;
  }
  return AdoptSoftwareKey(*key, SoftwareKeyFromParams(*key->provider, selection, params)) ? 1 : 0;
}

// What a key is taken in and given out with: a token key's group and point; a software key's
// also its private key and its encodings.
const OSSL_PARAM kKeyTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

// Serves import and export for any selection; the private key is not among the listed types.
const OSSL_PARAM* KeyTypes(int) { return kKeyTypes; }

int KeyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* callback_arg) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (key == nullptr) return 0;
  if (key->is_software()) return EVP_PKEY_export(key->software.get(), selection, callback, callback_arg);
  // The private key never leaves the token. Refusing here also makes OpenSSL use this
  // provider's own signature and decryption for the key instead of a software copy.
  // Said on the error queue: an encoder asked for the private key fails without a word otherwise.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->has_private()) {
    RaiseError(key->provider, kReasonNotExportable, "%s: only its public key can be exported",
               key->description.c_str());
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  return ExportPublic(*key, callback, callback_arg);
}

int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (key == nullptr) return 0;
  if (key->is_software()) return EVP_PKEY_get_params(key->software.get(), params);
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && OSSL_PARAM_set_int(p, kKeyBits) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      OSSL_PARAM_set_int(p, kSecurityBits) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      OSSL_PARAM_set_int(p, kMaxSignatureSize) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      OSSL_PARAM_set_utf8_string(p, kDefaultDigest) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
      OSSL_PARAM_set_utf8_string(p, kGroupName) != 1) {
    return 0;
  }
  if (key->has_public) {
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY)) != nullptr &&
        OSSL_PARAM_set_octet_string(p, key->point, kPointLength) != 1) {
      return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
        OSSL_PARAM_set_octet_string(p, key->point, kPointLength) != 1) {
      return 0;
    }
    for (const auto& [name, offset] :
         {std::pair{OSSL_PKEY_PARAM_EC_PUB_X, 1}, std::pair{OSSL_PKEY_PARAM_EC_PUB_Y, 33}}) {
      if ((p = OSSL_PARAM_locate(params, name)) == nullptr) continue;
      BIGNUM* n = BN_bin2bn(key->point + offset, 32, nullptr);
      const int ok = n != nullptr ? OSSL_PARAM_set_BN(p, n) : 0;
      BN_free(n);
      if (ok != 1) return 0;
    }
  }
  return 1;
}

// Keep this list in step with KeyGetParams, which does the actual filling.
const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_X, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_Y, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* KeyGettableParams(void* provctx) {
  return SoftwareParamList(static_cast<const ProviderContext*>(provctx), KeyParamList::kGettable, kGettable);
}

// A software key's parameters (its encoded public key, say) are set by its provider; a token
// key's are the card's.
int KeySetParams(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<TokenKey*>(keydata);
  if (key == nullptr) return 0;
  if (params == nullptr || params[0].key == nullptr) return 1;
  if (!key->is_software()) return 0;
  const int ok = EVP_PKEY_set_params(key->software.get(), const_cast<OSSL_PARAM*>(params));
  RefreshSoftwarePoint(*key);
  return ok == 1 ? 1 : 0;
}

const OSSL_PARAM* KeySettableParams(void* provctx) {
  static const OSSL_PARAM kNone[] = {OSSL_PARAM_END};
  return SoftwareParamList(static_cast<const ProviderContext*>(provctx), KeyParamList::kSettable, kNone);
}

// Names the algorithm under which the signature and cipher tables are registered, so OpenSSL can
// pair them with these keys.
const char* KeyQueryOperationName(int operation_id) {
  switch (operation_id) {
    case OSSL_OP_SIGNATURE:
    case OSSL_OP_ASYM_CIPHER:
      return kGroupName;
    default:
      return nullptr;
  }
}

template <typename F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace

// The key must stay alive and unchanged while registered, since KeyLoad copies straight from it.
void RegisterReference(const TokenKey* key) {
  std::lock_guard<std::mutex> lock(g_references_mutex);
  g_references.insert(key);
}

// Waits for a running KeyLoad to finish its copy, so the key may be destroyed afterwards. An
// unknown address is ignored.
void UnregisterReference(const TokenKey* key) {
  std::lock_guard<std::mutex> lock(g_references_mutex);
  g_references.erase(key);
}

// The answer can be out of date once the lock is released, which is why KeyLoad does its own
// lookup under the lock it copies under.
bool IsReferenceRegistered(const TokenKey* key) {
  std::lock_guard<std::mutex> lock(g_references_mutex);
  return g_references.count(key) != 0;
}

int ExportPublic(const TokenKey& key, OSSL_CALLBACK* callback, void* callback_arg) {
  if (key.is_software()) {
    return EVP_PKEY_export(key.software.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS,
                           callback, callback_arg);
  }
  char group[sizeof kGroupName];
  std::memcpy(group, kGroupName, sizeof group);
  std::uint8_t point[kPointLength];
  std::memcpy(point, key.point, sizeof point);
  OSSL_PARAM params[3];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  if (key.has_public) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  params[n] = OSSL_PARAM_construct_end();
  return callback(params, callback_arg);
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, Fn(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, Fn(KeyFree)},
    {OSSL_FUNC_KEYMGMT_DUP, Fn(KeyDup)},
    {OSSL_FUNC_KEYMGMT_LOAD, Fn(KeyLoad)},
    {OSSL_FUNC_KEYMGMT_HAS, Fn(KeyHas)},
    {OSSL_FUNC_KEYMGMT_MATCH, Fn(KeyMatch)},
    {OSSL_FUNC_KEYMGMT_IMPORT, Fn(KeyImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Fn(KeyTypes)},
    {OSSL_FUNC_KEYMGMT_EXPORT, Fn(KeyExport)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Fn(KeyTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, Fn(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Fn(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, Fn(KeySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, Fn(KeySettableParams)},
    {OSSL_FUNC_KEYMGMT_VALIDATE, Fn(KeyValidate)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, Fn(GenInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, Fn(GenSetTemplate)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, Fn(GenSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, Fn(GenSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, Fn(Gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, Fn(GenCleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Fn(KeyQueryOperationName)},
    {0, nullptr},
};

}  // namespace qvskf_provider
