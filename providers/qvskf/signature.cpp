// signature.cpp - SM2 with SM3: e = SM3(Z || M) is computed on the host (Z from the signer's ID,
// 1234567812345678 unless the "distid" parameter says otherwise), the token signs e
// (SKF_ECCSignData) and the signature is returned as the DER ECDSA-Sig-Value OpenSSL writes.
// EVP_PKEY_sign signs a 32-byte e given by the caller. Verification uses the public key only,
// through OpenSSL's own SM2 (the default provider's), and so does everything with a software key.
#include "signature.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <new>
#include <vector>

#include "key.h"
#include "sm2.h"
#include "token_call.h"

namespace qvskf_provider {
namespace {

// Per-operation state for SM2 signing and verification. Each init call drops the old delegates,
// checks the key and picks one of two routes: a token key that signs uses `md`, then SignDigest,
// while a software key, or a verification, goes to an OpenSSL context in `delegate_md` or
// `delegate`. The later calls choose their route by testing which of those pointers is non-null,
// so at most one delegate may be set at a time. For a token signature over a message the order is
// init, optional parameters, updates, final; the signer's ID is fixed once Z has been hashed.
struct SignatureCtx {
  ProviderContext* provider = nullptr;
  const TokenKey* key = nullptr;  // the EVP_PKEY the operation belongs to owns it
  // Fetched at the first digest-sign init on a token key and kept across later inits; this context
  // owns one reference.
  EVP_MD* sm3 = nullptr;
  EVP_MD_CTX* md = nullptr;
  // True once Z is in `md`. StartDigest clears it; from then until Z is fed the ID may still
  // change.
  bool z_fed = false;
  // The signer's ID as raw bytes. An init does not restore the default, so an ID set earlier on
  // this context stays until another replaces it.
  std::vector<std::uint8_t> id;
  // What OpenSSL's own SM2 does: verification with the public key, and signing with a software
  // key. `delegate_md` is its digest context (signing when `delegate_signs`), `delegate` its
  // context for a digest given whole.
  EVP_MD_CTX* delegate_md = nullptr;
  bool delegate_signs = false;
  EVP_PKEY_CTX* delegate = nullptr;
};

// Every init calls this first, because a delegate left from an earlier operation would still
// capture the updates and the final of a new token signature. Both OpenSSL free functions accept
// null, and the pointers are reset so that a second call does nothing.
void FreeDelegates(SignatureCtx* ctx) {
  EVP_MD_CTX_free(ctx->delegate_md);
  ctx->delegate_md = nullptr;
  ctx->delegate_signs = false;
  EVP_PKEY_CTX_free(ctx->delegate);
  ctx->delegate = nullptr;
}

// The context of the delegated operation, whose parameters are the caller's.
EVP_PKEY_CTX* DelegateParams(const SignatureCtx* ctx) {
  // The context taken from `delegate_md` is borrowed: the digest context owns it, so callers must
  // not free the result.
  return ctx->delegate_md != nullptr ? EVP_MD_CTX_get_pkey_ctx(ctx->delegate_md) : ctx->delegate;
}

void* SigNewCtx(void* provctx, const char*) {
  auto* ctx = new (std::nothrow) SignatureCtx();
  if (ctx == nullptr) return nullptr;
  ctx->provider = static_cast<ProviderContext*>(provctx);
  // The bytes are copied without the terminating NUL, which would otherwise be hashed into Z and
  // change every signature.
  ctx->id.assign(kDefaultSignerId, kDefaultSignerId + std::strlen(kDefaultSignerId));
  return ctx;
}

// Also the cleanup for a half-built copy in SigDupCtx, so it relies on unset members being null.
// `key` and `provider` are borrowed and are not freed here.
void SigFreeCtx(void* vctx) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  if (ctx == nullptr) return;
  EVP_MD_CTX_free(ctx->md);
  FreeDelegates(ctx);
  EVP_MD_free(ctx->sm3);
  delete ctx;
}

// Copies an operation in mid-stream: the digest state, `z_fed` and the ID must travel together, or
// the copy would hash Z twice or not at all. The key pointer is shared without taking a reference.
void* SigDupCtx(void* vctx) {
  const auto* from = static_cast<const SignatureCtx*>(vctx);
  auto* ctx = new (std::nothrow) SignatureCtx();
  if (ctx == nullptr) return nullptr;
  ctx->provider = from->provider;
  ctx->key = from->key;
  ctx->z_fed = from->z_fed;
  ctx->id = from->id;
  ctx->delegate_signs = from->delegate_signs;
  // On failure the assignment leaves `delegate` null, so SigFreeCtx has nothing of the source's to
  // release.
  if (from->delegate != nullptr && (ctx->delegate = EVP_PKEY_CTX_dup(from->delegate)) == nullptr) {
    SigFreeCtx(ctx);
    return nullptr;
  }
  if (from->sm3 != nullptr) {
    // The reference is taken before the pointer is stored; in the other order a failure here would
    // make SigFreeCtx drop a reference that belongs to the source.
    if (EVP_MD_up_ref(from->sm3) != 1) {
      SigFreeCtx(ctx);
      return nullptr;
    }
    ctx->sm3 = from->sm3;
  }
  // Each pair holds the address of the new member and the source's context. A null source stays
  // null in the copy, which keeps the copy on the same route.
  for (auto [to, source] : {std::pair{&ctx->md, from->md}, std::pair{&ctx->delegate_md, from->delegate_md}}) {
    if (source == nullptr) continue;
    *to = EVP_MD_CTX_new();
    if (*to == nullptr || EVP_MD_CTX_copy_ex(*to, source) != 1) {
      SigFreeCtx(ctx);
      return nullptr;
    }
  }
  return ctx;
}

// With a delegate active, the parameters go to it whole and `id` is left alone. Otherwise only the
// ID is stored; the digest name and size are merely checked against SM3, and parameters not looked
// up here are ignored.
int SigSetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  if (ctx == nullptr) return 0;
  if (params == nullptr) return 1;
  if (EVP_PKEY_CTX* delegate = DelegateParams(ctx); delegate != nullptr)
    return EVP_PKEY_CTX_set_params(delegate, params);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID); p != nullptr) {
    if (ctx->z_fed) return 0;  // Z already went into the digest: the ID comes too late
    const void* data = nullptr;
    size_t length = 0;
    // A zero-length parameter skips the read and leaves `data` null, so the ID becomes empty
    // instead of keeping its former value.
    if (p->data_size != 0 && OSSL_PARAM_get_octet_string_ptr(p, &data, &length) != 1) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    ctx->id.assign(bytes, bytes + (data != nullptr ? length : 0));
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST); p != nullptr) {
    const char* name = nullptr;
    // Once SM3 has been fetched, any name it is known by passes, its OID included. Before that
    // there is no EVP_MD to ask, so only the default name is accepted, in any letter case.
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || (ctx->sm3 != nullptr && !EVP_MD_is_a(ctx->sm3, name)) ||
        (ctx->sm3 == nullptr && OPENSSL_strcasecmp(name, kDefaultDigest) != 0)) {
      RaiseError(ctx->provider, kReasonBadInput, "SM2 signatures here use SM3 only");
      return 0;
    }
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE); p != nullptr) {
    size_t size = 0;
    // Only 32 passes: a caller asking for a 20-byte digest is refused, as the length of e cannot
    // be changed.
    if (OSSL_PARAM_get_size_t(p, &size) != 1 || size != kDigestLength) return 0;
  }
  return 1;
}

const OSSL_PARAM kSettable[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
    OSSL_PARAM_END,
};

// The answer follows the active route: a delegate's own list when there is one, since
// SigSetCtxParams would hand the parameters to it, else the token route's list.
const OSSL_PARAM* SigSettableCtxParams(void* vctx, void*) {
  const auto* ctx = static_cast<const SignatureCtx*>(vctx);
  EVP_PKEY_CTX* delegate = ctx != nullptr ? DelegateParams(ctx) : nullptr;
  const OSSL_PARAM* list = delegate != nullptr ? EVP_PKEY_CTX_settable_params(delegate) : nullptr;
  return list != nullptr ? list : kSettable;
}

// Answers only the parameters the caller asked for; a locate that finds nothing is no error.
int SigGetCtxParams(void* vctx, OSSL_PARAM params[]) {
  const auto* ctx = static_cast<const SignatureCtx*>(vctx);
  if (ctx == nullptr) return 0;
  if (EVP_PKEY_CTX* delegate = DelegateParams(ctx); delegate != nullptr)
    return EVP_PKEY_CTX_get_params(delegate, params);
  OSSL_PARAM* p = nullptr;
  const std::span<const std::uint8_t> aid = Sm2WithSm3AlgorithmId();
  // OpenSSL's ASN.1 signing code reads this DER AlgorithmIdentifier to fill in the
  // signatureAlgorithm of a certificate or request.
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr &&
      OSSL_PARAM_set_octet_string(p, aid.data(), aid.size()) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE)) != nullptr &&
      OSSL_PARAM_set_size_t(p, kDigestLength) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr &&
      OSSL_PARAM_set_utf8_string(p, kDefaultDigest) != 1) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* SigGettableCtxParams(void* vctx, void*) {
  const auto* ctx = static_cast<const SignatureCtx*>(vctx);
  EVP_PKEY_CTX* delegate = ctx != nullptr ? DelegateParams(ctx) : nullptr;
  const OSSL_PARAM* list = delegate != nullptr ? EVP_PKEY_CTX_gettable_params(delegate) : nullptr;
  return list != nullptr ? list : kGettable;
}

// A null `keydata` means a new init with the key already in the context. `ctx->key` is written
// only after all checks pass, so a refused key leaves the former one in place.
bool SetKey(SignatureCtx* ctx, void* keydata, bool signing) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (key == nullptr) key = ctx->key;
  if (key == nullptr) return false;
  // A software key passes here although it has no token private key: OpenSSL signs with it.
  if (signing && !key->has_private() && !key->is_software()) {
    RaiseError(ctx->provider, kReasonNotExportable, "signing needs a private-key object loaded from an skf: URI");
    return false;
  }
  // The token signs with the container's signing key only.
  if (signing && key->has_private() && key->use != KeyUse::kSign) {
    RaiseError(ctx->provider, kReasonWrongKeyUse, "%s: the token signs only with a signing key (use=sign)",
               key->description.c_str());
    return false;
  }
  if (!signing && !key->has_public) return false;
  ctx->key = key;
  return true;
}

// OpenSSL's own SM2 for a digest given whole: signing with a software key (`sign`), or
// verification with the public key.
bool StartDelegate(SignatureCtx* ctx, bool sign, const OSSL_PARAM params[]) {
  EVP_PKEY* pkey = PublicPkey(*ctx->key);
  // The new context takes its own reference to `pkey`, which is why ours can be freed on the next
  // line whether or not this succeeded.
  ctx->delegate = pkey != nullptr ? EVP_PKEY_CTX_new_from_pkey(ctx->provider->libctx, pkey, kOtherProviders) : nullptr;
  EVP_PKEY_free(pkey);
  if (ctx->delegate == nullptr) {
    RaiseError(ctx->provider, kReasonNoDefaultProvider, "OpenSSL's SM2 comes from the default provider: load it too");
    return false;
  }
  return (sign ? EVP_PKEY_sign_init_ex(ctx->delegate, params) : EVP_PKEY_verify_init_ex(ctx->delegate, params)) == 1;
}

// Starts signing of a ready-made digest. No SM3 context is set up on the token route, as e arrives
// whole in SigSign.
int SigSignInit(void* vctx, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  FreeDelegates(ctx);
  if (!SetKey(ctx, keydata, true)) return 0;
  if (ctx->key->is_software()) return StartDelegate(ctx, true, params) ? 1 : 0;
  return SigSetCtxParams(ctx, params);
}

// Verification is delegated for token keys too, so the token is not used for it.
int SigVerifyInit(void* vctx, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  FreeDelegates(ctx);
  return SetKey(ctx, keydata, false) && StartDelegate(ctx, false, params) ? 1 : 0;
}

// Signs the 32-byte e on the token.
int SignDigest(SignatureCtx* ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* e,
               size_t elen) {
  // A size query returns the upper bound without touching the token; the signature itself may be
  // shorter.
  if (sig == nullptr) {
    *siglen = kMaxSignatureSize;
    return 1;
  }
  // Must precede the memcpy below, which reads 32 bytes whatever `elen` says.
  if (elen != kDigestLength) {
    RaiseError(ctx->provider, kReasonBadInput, "an SM2 signature here is over a 32-byte digest, not %zu bytes", elen);
    return 0;
  }
  ECCSIGNATUREBLOB blob{};
  std::uint8_t digest[kDigestLength];
  std::memcpy(digest, e, sizeof digest);
  if (!RunOnToken(*ctx->key, "SKF_ECCSignData",
                  [&](HCONTAINER container) { return SKF_ECCSignData(container, digest, sizeof digest, &blob); })) {
    return 0;
  }
  const std::vector<std::uint8_t> der = EncodeSignature(blob);
  // The DER length varies with the values of r and s, so it is known only after the token has
  // signed. A 71-byte signature with a 70-byte buffer fails here, with nothing written to `sig`.
  if (der.empty() || der.size() > sigsize) {
    RaiseError(ctx->provider, kReasonBadInput, "the signature does not fit in %zu bytes", sigsize);
    return 0;
  }
  std::memcpy(sig, der.data(), der.size());
  *siglen = der.size();
  return 1;
}

int SigSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  if (ctx->delegate != nullptr) {
    // `length` carries the buffer's capacity in and the signature's size out; the caller's
    // `siglen` changes only on success.
    size_t length = sigsize;
    const int ok = EVP_PKEY_sign(ctx->delegate, sig, &length, tbs, tbslen);
    if (ok == 1) *siglen = length;
    return ok == 1 ? 1 : 0;
  }
  return SignDigest(ctx, sig, siglen, sigsize, tbs, tbslen);
}

int SigVerify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  // EVP_PKEY_verify can return a negative value on error, so it is compared with 1; a plain truth
  // test would take an error for a valid signature.
  return ctx->delegate != nullptr && EVP_PKEY_verify(ctx->delegate, sig, siglen, tbs, tbslen) == 1 ? 1 : 0;
}

// Prepares `md` for a message to be signed by the token. The digest context is reused when there
// is one, as the init resets it.
bool StartDigest(SignatureCtx* ctx, const char* mdname) {
  if (ctx->sm3 == nullptr) ctx->sm3 = EVP_MD_fetch(ctx->provider->libctx, kDefaultDigest, nullptr);
  if (ctx->sm3 == nullptr) {
    RaiseError(ctx->provider, kReasonNoDefaultProvider, "SM3 comes from the default provider: load it too");
    return false;
  }
  // SM3 by any of its names (SM3, its OID); nothing else.
  if (mdname != nullptr && mdname[0] != '\0' && !EVP_MD_is_a(ctx->sm3, mdname)) {
    RaiseError(ctx->provider, kReasonBadInput, "SM2 signatures here use SM3, not %s", mdname);
    return false;
  }
  if (ctx->md == nullptr) ctx->md = EVP_MD_CTX_new();
  // A new message needs its own Z, and clearing the flag here lets the init's own parameters set
  // the ID.
  ctx->z_fed = false;
  return ctx->md != nullptr && EVP_DigestInit_ex2(ctx->md, ctx->sm3, nullptr) == 1;
}

// Z is hashed at the first update, not at init, so the caller can still set the ID in between.
// FinishDigest calls this as well, so an empty message gives SM3(Z) and not SM3 of nothing.
bool FeedZOnce(SignatureCtx* ctx) {
  if (ctx->z_fed) return true;
  ctx->z_fed = true;
  return FeedZ(ctx->md, ctx->sm3, ctx->id, ctx->key->point);
}

// OpenSSL's own SM2 over a message: signing with a software key, exactly as without this
// provider.
bool StartSoftwareDigestSign(SignatureCtx* ctx, const char* mdname, const OSSL_PARAM params[]) {
  ctx->delegate_md = EVP_MD_CTX_new();
  ctx->delegate_signs = true;
  return ctx->delegate_md != nullptr &&
         EVP_DigestSignInit_ex(ctx->delegate_md, nullptr, mdname != nullptr && mdname[0] != '\0' ? mdname : nullptr,
                               ctx->provider->libctx, kOtherProviders, ctx->key->software.get(), params) == 1;
}

int SigDigestSignInit(void* vctx, const char* mdname, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  FreeDelegates(ctx);
  if (!SetKey(ctx, keydata, true)) return 0;
  if (ctx->key->is_software()) return StartSoftwareDigestSign(ctx, mdname, params) ? 1 : 0;
  // Must come before the parameters are applied: it clears `z_fed`, without which an ID given at
  // init could be refused because of the previous message.
  if (!StartDigest(ctx, mdname)) return 0;
  return SigSetCtxParams(ctx, params);
}

int SigDigestVerifyInit(void* vctx, const char* mdname, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  FreeDelegates(ctx);
  if (!SetKey(ctx, keydata, false)) return 0;
  // A token key accepts the default digest name only; for a software key the choice is left to
  // OpenSSL.
  if (!ctx->key->is_software() && mdname != nullptr && mdname[0] != '\0' &&
      OPENSSL_strcasecmp(mdname, kDefaultDigest) != 0) {
    RaiseError(ctx->provider, kReasonBadInput, "SM2 signatures here use SM3, not %s", mdname);
    return 0;
  }
  // OpenSSL's SM2 verifies, with its own defaults for a key from elsewhere (so a software key
  // verifies exactly as without this provider) and the token's default ID for a token key.
  EVP_PKEY* pkey = PublicPkey(*ctx->key);
  ctx->delegate_md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const char* digest = ctx->key->is_software() && mdname != nullptr && mdname[0] != '\0' ? mdname : kDefaultDigest;
  bool ok = pkey != nullptr && ctx->delegate_md != nullptr &&
            EVP_DigestVerifyInit_ex(ctx->delegate_md, &pctx, digest, ctx->provider->libctx, kOtherProviders, pkey,
                                    nullptr) == 1;
  // Set before the caller's parameters are applied at the end, so that an ID given there replaces
  // this one. The parameters are withheld from the init call above for the same reason.
  if (ok && ctx->key->has_private()) {
    ok = EVP_PKEY_CTX_set1_id(pctx, ctx->id.data(), static_cast<int>(ctx->id.size())) == 1;
  }
  EVP_PKEY_free(pkey);
  if (!ok) {
    // Without this, later updates would find a `delegate_md` that was never fully initialised.
    FreeDelegates(ctx);
    RaiseError(ctx->provider, kReasonNoDefaultProvider, "verification uses the default provider's SM2");
    return 0;
  }
  return SigSetCtxParams(ctx, params);
}

// Serves both signing and verification in the dispatch table, with `delegate_signs` choosing the
// OpenSSL call. The part after the delegate is reached for token signing only, since verification
// runs on a delegate.
int SigDigestUpdate(void* vctx, const unsigned char* data, size_t length) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  if (ctx != nullptr && ctx->delegate_md != nullptr) {
    return (ctx->delegate_signs ? EVP_DigestSignUpdate(ctx->delegate_md, data, length)
                                : EVP_DigestVerifyUpdate(ctx->delegate_md, data, length)) == 1
               ? 1
               : 0;
  }
  if (ctx == nullptr || ctx->md == nullptr || !FeedZOnce(ctx)) return 0;
  return EVP_DigestUpdate(ctx->md, data, length);
}

// Closes the hash and yields e. The digest context is finished afterwards and needs StartDigest
// before another message.
bool FinishDigest(SignatureCtx* ctx, std::uint8_t e[kDigestLength]) {
  unsigned length = 0;
  return ctx->md != nullptr && FeedZOnce(ctx) && EVP_DigestFinal_ex(ctx->md, e, &length) == 1 &&
         length == kDigestLength;
}

int SigDigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  if (ctx->delegate_md != nullptr) {
    size_t length = sigsize;
    // A context set up for verification is refused here. A null `sig` goes through the same call,
    // and OpenSSL then reports the size needed.
    const int ok = ctx->delegate_signs ? EVP_DigestSignFinal(ctx->delegate_md, sig, &length) : 0;
    if (ok == 1) *siglen = length;
    return ok == 1 ? 1 : 0;
  }
  // Answered before FinishDigest, so a caller can ask for the size first and then call again with
  // a buffer, the hash being still open.
  if (sig == nullptr) {
    *siglen = kMaxSignatureSize;
    return 1;
  }
  std::uint8_t e[kDigestLength];
  if (!FinishDigest(ctx, e)) return 0;
  return SignDigest(ctx, sig, siglen, sigsize, e, sizeof e);
}

int SigDigestVerifyFinal(void* vctx, const unsigned char* sig, size_t siglen) {
  auto* ctx = static_cast<SignatureCtx*>(vctx);
  // Both inits that verify a message or sign one with a software key fill `delegate_md`, so the
  // flag is what tells them apart.
  if (ctx == nullptr || ctx->delegate_md == nullptr || ctx->delegate_signs) return 0;
  return EVP_DigestVerifyFinal(ctx->delegate_md, sig, siglen) == 1 ? 1 : 0;
}

// OSSL_DISPATCH stores untyped function pointers, so the compiler cannot check the signatures:
// each function must match the OSSL_FUNC prototype of its slot exactly, or OpenSSL will call it
// with the wrong arguments.
template <typename F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace

// OpenSSL scans this table up to the zero entry, which must stay last. With no one-shot digest
// entries, EVP_DigestSign and EVP_DigestVerify run through the update and final functions here.
const OSSL_DISPATCH kSignatureFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, Fn(SigNewCtx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, Fn(SigFreeCtx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, Fn(SigDupCtx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, Fn(SigSignInit)},
    {OSSL_FUNC_SIGNATURE_SIGN, Fn(SigSign)},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, Fn(SigVerifyInit)},
    {OSSL_FUNC_SIGNATURE_VERIFY, Fn(SigVerify)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, Fn(SigDigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, Fn(SigDigestUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, Fn(SigDigestSignFinal)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, Fn(SigDigestVerifyInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, Fn(SigDigestUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, Fn(SigDigestVerifyFinal)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, Fn(SigGetCtxParams)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, Fn(SigGettableCtxParams)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, Fn(SigSetCtxParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, Fn(SigSettableCtxParams)},
    {0, nullptr},
};

}  // namespace qvskf_provider
