// store.cpp - loading a token key by URI. A load yields, in this order: the public key, the
// certificate of the key's use when the container holds one, and the private-key object, which
// only names the token key. The user PIN is asked for (and verified, once) only when the
// private-key object is wanted and the session has no verified PIN for the application yet.
#include "store.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "key.h"
#include "keymgmt.h"
#include "result_codes.h"
#include "uri.h"

namespace qvskf_provider {
namespace {

// Turns an skf: URI into a sequence of objects handed to OpenSSL's callback. StoreOpen parses the
// URI and resolves it against the token, so a missing or ambiguous key fails there and StoreLoad
// works from material already read. The Loader carries the position between calls: StoreLoad moves
// through these steps by adding one, so the enumerators must stay in delivery order with kDone
// last. Key objects travel as pointers that are registered only while the callback runs, and
// StoreExportObject accepts no others. Login is reached only at the private-key step.
enum class Step { kPublicKey, kCertificate, kPrivateKey, kDone };

// The state of one open store. OpenSSL holds it as a raw pointer from StoreOpen until StoreClose
// deletes it.
struct Loader {
  ProviderContext* provider = nullptr;
  KeyUri uri;
  std::string description;
  int expect = 0;  // an OSSL_STORE_INFO_* type, or 0 for everything
  Step step = Step::kPublicKey;
  std::shared_ptr<KeySession> session;
  std::string app;
  std::string container;
  KeyMaterial material;
};

// The only name of a list, or an error saying there is none or more than one (`ambiguous`).
bool OnlyName(const std::vector<std::string>& names, const char* what, const char* attribute, std::string& chosen,
              std::string& error, bool& ambiguous) {
  if (names.size() == 1) {
    chosen = names.front();
    return true;
  }
  ambiguous = names.size() > 1;
  error = names.empty() ? std::string("the key holds no ") + what
                        : std::string("the key holds ") + std::to_string(names.size()) + " " + what +
                              "s: name one in the URI with " + attribute;
  return false;
}

// The key the URI names. False with `error` when there is none, or when the URI fits more than
// one (`ambiguous`).
bool Resolve(Loader& loader, std::string& error, bool& ambiguous) {
  loader.session = Sessions().Find(loader.uri.key, error, ambiguous);
  if (!loader.session) return false;
  loader.app = loader.uri.app;
  if (loader.app.empty()) {
    std::vector<std::string> names;
    if (ULONG rv = loader.session->ListApplications(names); rv != SAR_OK) {
      error = "SKF_EnumApplication: " + DescribeCode(rv);
      return false;
    }
    if (!OnlyName(names, "application", "app=", loader.app, error, ambiguous)) return false;
  }
  loader.container = loader.uri.container;
  if (loader.container.empty()) {
    std::vector<std::string> names;
    if (ULONG rv = loader.session->ListContainers(loader.app, names); rv != SAR_OK) {
      error = "SKF_EnumContainer in " + loader.app + ": " + DescribeCode(rv);
      return false;
    }
    if (!OnlyName(names, "container", "container=", loader.container, error, ambiguous)) return false;
  }
  const bool sign = loader.uri.use == KeyUse::kSign;
  if (ULONG rv = loader.session->ReadKey(loader.app, loader.container, sign, loader.material); rv != SAR_OK) {
    error = "the " + std::string(sign ? "signing" : "exchange") + " key of container " + loader.container + " in " +
            loader.app + ": " + DescribeCode(rv);
    return false;
  }
  KeyUri named = loader.uri;
  named.app = loader.app;
  named.container = loader.container;
  loader.description = FormatKeyUri(named);
  return true;
}

void* StoreOpen(void* provctx, const char* uri_text) {
  auto* provider = static_cast<ProviderContext*>(provctx);
  std::string error;
  std::optional<KeyUri> uri = ParseKeyUri(uri_text != nullptr ? uri_text : "", error);
  if (!uri) {
    RaiseError(provider, kReasonBadUri, "%s", error.c_str());
    return nullptr;
  }
  auto loader = std::unique_ptr<Loader>(new (std::nothrow) Loader());
  if (!loader) return nullptr;
  loader->provider = provider;
  loader->uri = *uri;
  bool ambiguous = false;
  if (!Resolve(*loader, error, ambiguous)) {
    RaiseError(provider, ambiguous ? kReasonAmbiguous : kReasonKeyNotFound, "%s", error.c_str());
    return nullptr;
  }
  return loader.release();
}

const OSSL_PARAM kSettable[] = {
    OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* StoreSettableParams(void*) { return kSettable; }

int StoreSetParams(void* loaderctx, const OSSL_PARAM params[]) {
  auto* loader = static_cast<Loader*>(loaderctx);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT); p != nullptr) {
    // A value that cannot be read as an int returns 0 and so fails the call.
    return OSSL_PARAM_get_int(p, &loader->expect);
  }
  return 1;  // search criteria do not narrow one named key
}

bool Wanted(const Loader& loader, int type) { return loader.expect == 0 || loader.expect == type; }

// Whether the container's certificate blob is one X.509 certificate, whole. A container may hold
// anything there (the card stores the bytes it is given): what is not a certificate is not one of
// the key's objects, and OpenSSL would fail the whole load on it.
bool IsCertificate(const std::vector<std::uint8_t>& der) {
  if (der.empty()) return false;
  const unsigned char* p = der.data();
  ERR_set_mark();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = certificate != nullptr && p == der.data() + der.size();
  X509_free(certificate);
  ERR_pop_to_mark();
  return whole;
}

// Passes key to the callback by reference: the parameter holds the bytes of the pointer, not the
// object. The key must therefore outlive this call, and the receiver must take what it needs
// before the callback returns.
int HandOverKey(Loader& loader, const TokenKey& key, OSSL_CALLBACK* callback, void* callback_arg) {
  int type = OSSL_OBJECT_PKEY;
  // The parameter constructors take non-const buffers, so the group name and the description are
  // copied to locals. A size of 0 makes them measure the string with strlen.
  char data_type[sizeof kGroupName];
  std::memcpy(data_type, kGroupName, sizeof data_type);
  const TokenKey* reference = &key;
  std::string description = loader.description;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
      OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, data_type, 0),
      OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof reference),
      OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DESC, description.data(), 0),
      OSSL_PARAM_construct_end(),
  };
  // Registration brackets the callback exactly. Without the removal afterwards, the address of a
  // dead stack object would still pass IsReferenceRegistered.
  RegisterReference(&key);
  const int ok = callback(params, callback_arg);
  UnregisterReference(&key);
  return ok;
}

// Builds the object from the loader's resolved names and the point read at open. The session is
// attached only for the private-key object, so the public one cannot reach the token through it.
TokenKey KeyObject(const Loader& loader, bool with_private) {
  TokenKey key;
  key.provider = loader.provider;
  key.has_public = true;
  std::memcpy(key.point, loader.material.point, kPointLength);
  key.app = loader.app;
  key.container = loader.container;
  key.use = loader.uri.use;
  key.description = loader.description;
  if (with_private) key.session = loader.session;
  return key;
}

// The user PIN verified on the session, asked for when the session has none yet. One try: a
// refused PIN ends the load, so no caller's retry loop can spend the PIN's tries.
bool Login(Loader& loader, OSSL_PASSPHRASE_CALLBACK* pw_callback, void* pw_arg) {
  // A PIN already verified for this application skips the prompt, for instance when a second URI
  // names another container in it.
  if (loader.session->HasPin(loader.app)) return true;
  Pin pin;
  std::string error;
  if (!ReadPin(loader.uri.pin_file, loader.description, pw_callback, pw_arg, pin, error)) {
    RaiseError(loader.provider, kReasonNoPin, "%s: %s", loader.description.c_str(), error.c_str());
    return false;
  }
  ULONG tries_left = 0;
  // The PIN is moved into the session, so the local copy must not be used after this call.
  // tries_left is reported only for a wrong PIN.
  const ULONG rv = loader.session->Login(loader.app, std::move(pin), tries_left);
  if (rv == SAR_OK) return true;
  if (rv == SAR_PIN_INCORRECT) {
    RaiseError(loader.provider, kReasonWrongPin, "SKF_VerifyPIN, %s: %s, %u %s left", loader.description.c_str(),
               DescribeCode(rv).c_str(), static_cast<unsigned>(tries_left), tries_left == 1 ? "try" : "tries");
  } else if (rv == SAR_PIN_LOCKED) {
    RaiseError(loader.provider, kReasonPinLocked, "SKF_VerifyPIN, %s: %s, 0 tries left", loader.description.c_str(),
               DescribeCode(rv).c_str());
  } else {
    RaiseError(loader.provider, kReasonLibrary, "SKF_VerifyPIN, %s: %s", loader.description.c_str(),
               DescribeCode(rv).c_str());
  }
  return false;
}

int StoreLoad(void* loaderctx, OSSL_CALLBACK* object_callback, void* object_arg, OSSL_PASSPHRASE_CALLBACK* pw_callback,
              void* pw_arg) {
  auto* loader = static_cast<Loader*>(loaderctx);
  while (loader->step != Step::kDone) {
    const Step step = loader->step;
    loader->step = static_cast<Step>(static_cast<int>(step) + 1);
    if (step == Step::kPublicKey && Wanted(*loader, OSSL_STORE_INFO_PUBKEY)) {
      const TokenKey key = KeyObject(*loader, false);
      return HandOverKey(*loader, key, object_callback, object_arg);
    }
    if (step == Step::kCertificate && Wanted(*loader, OSSL_STORE_INFO_CERT) &&
        IsCertificate(loader->material.certificate)) {
      int type = OSSL_OBJECT_CERT;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
          OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_DATA, loader->material.certificate.data(),
                                            loader->material.certificate.size()),
          OSSL_PARAM_construct_end(),
      };
      return object_callback(params, object_arg);
    }
    if (step == Step::kPrivateKey && Wanted(*loader, OSSL_STORE_INFO_PKEY)) {
      if (!Login(*loader, pw_callback, pw_arg)) {
        loader->step = Step::kDone;
        return 0;
      }
      const TokenKey key = KeyObject(*loader, true);
      return HandOverKey(*loader, key, object_callback, object_arg);
    }
  }
  return 1;  // nothing more: eof
}

// Stays 0 after the public key even if nothing else is wanted; the next StoreLoad then runs
// through the remaining steps without calling back.
int StoreEof(void* loaderctx) { return static_cast<Loader*>(loaderctx)->step == Step::kDone ? 1 : 0; }

int StoreClose(void* loaderctx) {
  delete static_cast<Loader*>(loaderctx);
  return 1;
}

// OpenSSL asks for a key's contents when it prefers another provider's key manager: the public
// key is given, a token's private key never.
int StoreExportObject(void*, const void* reference, size_t reference_size, OSSL_CALLBACK* callback,
                      void* callback_arg) {
  // The reference must be exactly one pointer wide, matching what HandOverKey passes.
  if (reference == nullptr || reference_size != sizeof(const TokenKey*)) return 0;
  const TokenKey* key = nullptr;
  // Copied byte by byte because the buffer need not be aligned for a pointer.
  std::memcpy(&key, reference, sizeof key);
  // The registry is asked before key is dereferenced; the order matters, as the pointer may be
  // stale.
  if (!IsReferenceRegistered(key) || key->has_private()) return 0;
  return ExportPublic(*key, callback, callback_arg);
}

// Dispatch tables store every function as void (*)(void); OpenSSL casts each back to the type its
// ID stands for, so every signature must match its ID exactly.
template <typename F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace

const OSSL_DISPATCH kStoreFunctions[] = {
    {OSSL_FUNC_STORE_OPEN, Fn(StoreOpen)},
    {OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, Fn(StoreSettableParams)},
    {OSSL_FUNC_STORE_SET_CTX_PARAMS, Fn(StoreSetParams)},
    {OSSL_FUNC_STORE_LOAD, Fn(StoreLoad)},
    {OSSL_FUNC_STORE_EOF, Fn(StoreEof)},
    {OSSL_FUNC_STORE_CLOSE, Fn(StoreClose)},
    {OSSL_FUNC_STORE_EXPORT_OBJECT, Fn(StoreExportObject)},
    {0, nullptr},
};

}  // namespace qvskf_provider
