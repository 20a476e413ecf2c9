// provider.cpp - the provider's entry point: SM2 keys on tokens, loaded by skf: URIs, used for
// signatures and decryption on the token.
#include "provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "asym_cipher.h"
#include "keymgmt.h"
#include "printable.h"
#include "signature.h"
#include "store.h"

namespace qvskf_provider {
namespace {

// The three core functions below are shared by the whole process, while the handle passed to them
// says which loaded instance an error belongs to. OSSL_provider_init fills them from the core's
// dispatch table, and RaiseErrorAt stays silent while one of them is null.
OSSL_FUNC_core_new_error_fn* g_new_error = nullptr;
OSSL_FUNC_core_set_error_debug_fn* g_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn* g_vset_error = nullptr;

// Colon-separated aliases of one algorithm: a fetch by name or by OID finds the same entry. The
// key manager, signature and cipher tables share this string because OpenSSL pairs a key with its
// operations by algorithm name.
constexpr char kSm2Names[] = "SM2:1.2.156.10197.1.301";

// The property string lets a caller pick this SM2 with the query "provider=qvskf" when another
// provider offers SM2 too. The null entry ends the table, here and in the tables below.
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
// OpenSSL picks a store loader by URI scheme, so this name has to equal the part before the colon
// in "skf:...".
const OSSL_ALGORITHM kStore[] = {
    {"skf", kProperties, kStoreFunctions, "keys on tokens, by skf: URI"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Zero in no_cache lets the core keep the answer, which holds because the tables are constant and
// live as long as the module. A null return means the operation is not offered here.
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

// The list ends at id 0, so no reason code may be 0. A code added to Reason needs its text here,
// or OpenSSL can print only its number. The casts are there because OSSL_ITEM holds a non-const
// pointer.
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
    {kReasonAmbiguous, const_cast<char*>("the URI fits more than one key")},
    {0, nullptr},
};

const OSSL_ITEM* GetReasonStrings(void*) { return kReasonStrings; }

// Keep this list in step with GetParams, which answers these four names.
const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* GettableParams(void*) { return kGettable; }

// A parameter the caller did not ask for is skipped; one that cannot be set fails the whole call.
// The utf8_ptr setters hand out the pointer itself, so the texts must outlive the call, as string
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
  // This is the version of the headers the provider was built with, which may differ from the
  // library it runs in.
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)) != nullptr &&
      OSSL_PARAM_set_utf8_ptr(p, "OpenSSL " OPENSSL_VERSION_STR) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr && OSSL_PARAM_set_int(p, 1) != 1) {
    return 0;
  }
  return 1;
}

// The child library context goes first, then the context that holds it. The error function
// pointers stay set, since other instances in the process may still use them.
void Teardown(void* provctx) {
  auto* ctx = static_cast<ProviderContext*>(provctx);
  OSSL_LIB_CTX_free(ctx->libctx);
  delete ctx;
}

// A dispatch table stores every function under one type, and the core casts it back to the type
// its id stands for. The compiler cannot check that match, so a function's signature must fit its
// id exactly.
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

// The core's vset_error takes a format and its arguments: the text is given as one "%s".
__attribute__((format(printf, 3, 4))) void SetErrorText(const ProviderContext* ctx, int reason, const char* format,
                                                        ...) {
  va_list args;
  va_start(args, format);
  // The core wants a va_list, which only a variadic function can build from plain arguments.
  g_vset_error(ctx->handle, reason, format, args);
  va_end(args);
}

void SayNotLoaded() {
  // A provider that an openssl.cnf activates and that refuses to load is dropped without a
  // word (OpenSSL discards the configuration's errors): say it on standard error, once a process.
  static std::once_flag said;
  std::call_once(said, [] {
    static constexpr char kLine[] =
        "qvskf provider not loaded: QVSKF_CONSOLE=stdout would mix the token library's lines into what "
        "OpenSSL writes to standard output; set QVSKF_CONSOLE=stderr, or unset it\n";
    (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  });
}

}  // namespace

void RaiseErrorAt(const ProviderContext* ctx, const char* file, int line, const char* function, int reason,
                  const char* format, ...) {
  if (ctx == nullptr || g_new_error == nullptr || g_set_error_debug == nullptr || g_vset_error == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up a va_list, so it works on a copy and leaves args for the real formatting.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // For "slot %d" with 12 the measured length is 7; the second call is given 8 bytes, and its NUL
  // lands on the string's own terminator. A formatting failure gives a negative length and so an
  // empty text.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  const char* base = std::strrchr(file, '/');
  // The order matters: new_error opens a record, and the next two calls fill in that record's
  // position, reason and text.
  g_new_error(ctx->handle);
  g_set_error_debug(ctx->handle, base != nullptr ? base + 1 : file, line, function);
  // Names in a message come from outside (a URI, a key's lists, a file name): a control byte
  // among them would forge lines of the error output or reach the terminal.
  SetErrorText(ctx, reason, "%s", tool_text::Printable(text).c_str());
}

}  // namespace qvskf_provider

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* handle,
                                                                         const OSSL_DISPATCH* in,
                                                                         const OSSL_DISPATCH** out, void** provctx) {
  using namespace qvskf_provider;
  // This runs before anything that can raise an error, as RaiseErrorAt needs these pointers. The
  // table ends at id 0, and ids not used here are passed over.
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
  // The caller is C code, so running out of memory is reported as a failed load and not as an
  // exception.
  auto* ctx = new (std::nothrow) ProviderContext();
  if (ctx == nullptr) return 0;
  // Set before the check below, whose RaiseError passes this handle to the core.
  ctx->handle = handle;
  // The library's console lines would go into the host's standard output, among what openssl
  // writes there (signatures, keys, plaintexts): refuse rather than corrupt it.
  if (const char* console = secure_getenv("QVSKF_CONSOLE"); console != nullptr && std::strcmp(console, "stdout") == 0) {
    RaiseError(ctx, kReasonConsoleOnStdout, "QVSKF_CONSOLE=stdout: set it to stderr, or unset it, to use the provider");
    SayNotLoaded();
    delete ctx;
    return 0;
  }
  // The child context is built from the same handle and dispatch table, and follows the providers
  // of the context that loads this one.
  ctx->libctx = OSSL_LIB_CTX_new_child(handle, in);
  if (ctx->libctx == nullptr) {
    OSSL_LIB_CTX_free(ctx->libctx);
    delete ctx;
    return 0;
  }
  *out = kProviderFunctions;
  *provctx = ctx;
  return 1;
}
