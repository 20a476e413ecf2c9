// provider.cpp - the provider's entry point: SM2 keys on tokens, loaded by skf: URIs, used for
// signatures and decryption on the token.
#include "provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asym_cipher.h"
#include "keymgmt.h"
#include "signature.h"
#include "store.h"

namespace qvskf_provider {
namespace {

// Connects the provider to OpenSSL. OSSL_provider_init picks the core's error functions out of the
// incoming table, creates a context and hands back the provider's own table, through which OpenSSL
// asks QueryOperation for algorithms and finally calls Teardown. These error pointers are shared
// by the whole process, while the core handle and the child library context belong to one
// ProviderContext. RaiseErrorAt needs both kinds and does nothing while a pointer is missing.
OSSL_FUNC_core_new_error_fn* g_new_error = nullptr;
OSSL_FUNC_core_set_error_debug_fn* g_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn* g_vset_error = nullptr;

// The colon separates aliases, so a fetch by name or by dotted OID finds the same algorithm.
constexpr char kSm2Names[] = "SM2:1.2.156.10197.1.301";

const OSSL_ALGORITHM kKeymgmt[] = {
    {kSm2Names, kProperties, kKeymgmtFunctions, "SM2 keys on a token"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignature[] = {
    {kSm2Names, kProperties, kSignatureFunctions, "SM2 with SM3, signed on the token"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kAsymCipher[] = {
    {kSm2Names, kProperties, kAsymCipherFunctions, "SM2 decryption on the token"},
    {nullptr, nullptr, nullptr, nullptr},
};
// The name here is the URI scheme by which OpenSSL chooses a store loader.
const OSSL_ALGORITHM kStore[] = {
    {"skf", kProperties, kStoreFunctions, "keys on tokens, by skf: URI"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The tables are constants, so no_cache is 0 and OpenSSL may remember the answer. An operation not
// listed gives null.
const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_SIGNATURE:
      return kSignature;
    case OSSL_OP_ASYM_CIPHER:
      return kAsymCipher;
    case OSSL_OP_STORE:
      return kStore;
    default:
      return nullptr;
  }
}

// Texts for the reason codes passed to RaiseError. The casts are there because OSSL_ITEM holds a
// non-const pointer.
const OSSL_ITEM kReasonStrings[] = {
    {kReasonBadUri, const_cast<char*>("malformed skf: URI")},
    {kReasonKeyNotFound, const_cast<char*>("key not found")},
    {kReasonLibrary, const_cast<char*>("token library call failed")},
    {kReasonWrongPin, const_cast<char*>("wrong PIN")},
    {kReasonPinLocked, const_cast<char*>("PIN locked")},
    {kReasonNoPin, const_cast<char*>("no PIN")},
    {kReasonNotExportable, const_cast<char*>("the private key never leaves the token")},
    {kReasonBadInput, const_cast<char*>("bad input")},
    {kReasonWrongKeyUse, const_cast<char*>("wrong key use")},
    {kReasonNoDefaultProvider, const_cast<char*>("needs the default provider")},
    {kReasonNotLoggedIn, const_cast<char*>("user PIN not verified")},
    {kReasonConsoleOnStdout, const_cast<char*>("the library's console lines would go to standard output")},
    {0, nullptr},
};

const OSSL_ITEM* GetReasonStrings(void*) { return kReasonStrings; }

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* GettableParams(void*) { return kGettable; }

// The utf8_ptr setters store the pointer and not a copy, so the strings must outlive the call; the
// literals do.
int GetParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) != nullptr &&
      OSSL_PARAM_set_utf8_ptr(p, "qvskf token provider") != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) != nullptr &&
      OSSL_PARAM_set_utf8_ptr(p, QVSKF_PROVIDER_VERSION) != 1) {
    return 0;
  }
  // This is the version of the headers at build time, which may differ from the library loaded at
  // run time.
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)) != nullptr &&
      OSSL_PARAM_set_utf8_ptr(p, "OpenSSL " OPENSSL_VERSION_STR) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr && OSSL_PARAM_set_int(p, 1) != 1) {
    return 0;
  }
  return 1;
}

// Frees the child context before the ProviderContext that holds its pointer. Keys and cipher
// contexts keep a pointer to this object, so none may be used afterwards.
void Teardown(void* provctx) {
  auto* ctx = static_cast<ProviderContext*>(provctx);
  OSSL_LIB_CTX_free(ctx->libctx);
  delete ctx;
}

template <typename F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, Fn(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, Fn(GettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, Fn(GetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, Fn(GetReasonStrings)},
    {0, nullptr},
};

}  // namespace

// The order of the core calls matters: the first opens a new error record, and the next two fill
// in its location, reason and text.
void RaiseErrorAt(const ProviderContext* ctx, const char* file, int line, const char* function, int reason,
                  const char* format, ...) {
  if (ctx == nullptr || g_new_error == nullptr || g_set_error_debug == nullptr || g_vset_error == nullptr) return;
  // Keeps only the file name: "a/b/key.cpp" is reported as "key.cpp".
  const char* base = std::strrchr(file, '/');
  g_new_error(ctx->handle);
  g_set_error_debug(ctx->handle, base != nullptr ? base + 1 : file, line, function);
  va_list args;
  va_start(args, format);
  g_vset_error(ctx->handle, reason, format, args);
  va_end(args);
}

}  // namespace qvskf_provider

// OpenSSL looks this symbol up by name when it loads the module, hence the C linkage and default
// visibility.
extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* handle,
                                                                         const OSSL_DISPATCH* in,
                                                                         const OSSL_DISPATCH** out, void** provctx) {
  using namespace qvskf_provider;
  // The table ends at id 0, and functions not needed here are skipped.
  for (const OSSL_DISPATCH* f = in; f != nullptr && f->function_id != 0; ++f) {
    switch (f->function_id) {
      case OSSL_FUNC_CORE_NEW_ERROR:
        g_new_error = OSSL_FUNC_core_new_error(f);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        g_set_error_debug = OSSL_FUNC_core_set_error_debug(f);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        g_vset_error = OSSL_FUNC_core_vset_error(f);
        break;
      default:
        break;
    }
  }
  auto* ctx = new (std::nothrow) ProviderContext();
  if (ctx == nullptr) return 0;
  // Must come before the console check, because RaiseError reports through this handle.
  ctx->handle = handle;
  // The library's console lines would go into the host's standard output, among what openssl
  // writes there (signatures, keys, plaintexts): refuse rather than corrupt it.
  if (const char* console = secure_getenv("QVSKF_CONSOLE"); console != nullptr && std::strcmp(console, "stdout") == 0) {
    RaiseError(ctx, kReasonConsoleOnStdout, "QVSKF_CONSOLE=stdout: set it to stderr, or unset it, to use the provider");
    delete ctx;
    return 0;
  }
  // A child context sees the providers loaded in the application's context, which is how
  // PublicPkey and encryption reach the default provider's SM2.
  ctx->libctx = OSSL_LIB_CTX_new_child(handle, in);
  if (ctx->libctx == nullptr) {
    OSSL_LIB_CTX_free(ctx->libctx);
    delete ctx;
    return 0;
  }
  *out = kProviderFunctions;
  *provctx = ctx;
  // From here on OpenSSL holds the context and gives it back through Teardown; the failure paths
  // above delete it themselves and leave both outputs untouched.
  return 1;
}
