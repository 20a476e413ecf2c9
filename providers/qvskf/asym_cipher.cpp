// asym_cipher.cpp - SM2 decryption on the token (SKF_ECCPrvKeyDecrypt with the container's
// exchange key) of OpenSSL's DER SM2 ciphertexts; encryption with the public key, and decryption
// with a software key, are OpenSSL's own, through the default provider.
#include "asym_cipher.h"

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

// An init call puts a context in one of two modes, and later calls follow it. With a delegate set,
// they are forwarded to an OpenSSL context that uses another provider's SM2. Without one,
// decryption decodes the DER input, runs on the token through RunOnToken and copies out the
// plaintext once its length is checked. Encryption exists only in the delegate mode. The dispatch
// table at the end is how OpenSSL reaches these functions, passing contexts and keys as void
// pointers.
constexpr ULONG kExchangeKeySelector = 1;  // SKF_ECCPrvKeyDecrypt: 0 the signing key, 1 the exchange key

struct CipherCtx {
  ProviderContext* provider = nullptr;
  // Borrowed from the init call: the context neither copies nor frees it, so the key object must
  // outlive the operation.
  const TokenKey* key = nullptr;
  // OpenSSL's own SM2 operation, for encryption and for a software key's decryption.
  EVP_PKEY_CTX* delegate = nullptr;
};

void* CipherNewCtx(void* provctx) {
  auto* ctx = new (std::nothrow) CipherCtx();
  if (ctx != nullptr) ctx->provider = static_cast<ProviderContext*>(provctx);
  return ctx;
}

void CipherFreeCtx(void* vctx) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  if (ctx == nullptr) return;
  EVP_PKEY_CTX_free(ctx->delegate);
  delete ctx;
}

void* CipherDupCtx(void* vctx) {
  const auto* from = static_cast<const CipherCtx*>(vctx);
  // The member-wise copy shares from's delegate at first; it has to be replaced by a duplicate, or
  // both contexts would free the same one.
  auto* ctx = new (std::nothrow) CipherCtx(*from);
  if (ctx == nullptr) return nullptr;
  if (from->delegate != nullptr && (ctx->delegate = EVP_PKEY_CTX_dup(from->delegate)) == nullptr) {
    // A plain delete is enough: the failed duplication has already set this delegate to null, and
    // from keeps its own.
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int CipherSetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  if (ctx == nullptr) return 0;
  if (params == nullptr) return 1;
  // In delegate mode the other provider judges the parameters; the digest check below is for the
  // token path, which ignores any other parameter.
  if (ctx->delegate != nullptr) return EVP_PKEY_CTX_set_params(ctx->delegate, params) == 1 ? 1 : 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_DIGEST); p != nullptr) {
    const char* name = nullptr;
    // The comparison ignores case, so "sm3" passes and "SHA256" is refused.
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || OPENSSL_strcasecmp(name, kDefaultDigest) != 0) {
      RaiseError(ctx->provider, kReasonBadInput, "SM2 encryption here uses SM3 only");
      return 0;
    }
  }
  return 1;
}

const OSSL_PARAM kParams[] = {
    OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* CipherSettableParams(void* vctx, void*) {
  const auto* ctx = static_cast<const CipherCtx*>(vctx);
  // The list follows the mode: before an init, or for a token key, only the digest is offered.
  const OSSL_PARAM* list =
      ctx != nullptr && ctx->delegate != nullptr ? EVP_PKEY_CTX_settable_params(ctx->delegate) : nullptr;
  return list != nullptr ? list : kParams;
}

const OSSL_PARAM* CipherGettableParams(void* vctx, void*) {
  const auto* ctx = static_cast<const CipherCtx*>(vctx);
  const OSSL_PARAM* list =
      ctx != nullptr && ctx->delegate != nullptr ? EVP_PKEY_CTX_gettable_params(ctx->delegate) : nullptr;
  return list != nullptr ? list : kParams;
}

int CipherGetCtxParams(void* vctx, OSSL_PARAM params[]) {
  const auto* ctx = static_cast<const CipherCtx*>(vctx);
  if (ctx == nullptr) return 0;
  if (ctx->delegate != nullptr) return EVP_PKEY_CTX_get_params(ctx->delegate, params) == 1 ? 1 : 0;
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_DIGEST);
  // A digest that was not asked for counts as success; only a failed write returns 0.
  return p == nullptr || OSSL_PARAM_set_utf8_string(p, kDefaultDigest) == 1 ? 1 : 0;
}

// OpenSSL's own SM2 with the key's public half (`decrypt` false) or its software key.
bool StartDelegate(CipherCtx* ctx, const TokenKey& key, bool decrypt, const OSSL_PARAM params[]) {
  EVP_PKEY_CTX_free(ctx->delegate);
  // For a software key this is the key itself, private half included, which is what lets the
  // delegate decrypt.
  EVP_PKEY* pkey = PublicPkey(key);
  ctx->delegate = pkey != nullptr ? EVP_PKEY_CTX_new_from_pkey(ctx->provider->libctx, pkey, kOtherProviders) : nullptr;
  // The new context holds its own reference, so this one is released whether or not the creation
  // worked.
  EVP_PKEY_free(pkey);
  if (ctx->delegate == nullptr) {
    RaiseError(ctx->provider, kReasonNoDefaultProvider, "OpenSSL's SM2 comes from the default provider: load it too");
    return false;
  }
  ctx->key = &key;
  return (decrypt ? EVP_PKEY_decrypt_init_ex(ctx->delegate, params)
                  : EVP_PKEY_encrypt_init_ex(ctx->delegate, params)) == 1;
}

int CipherDecryptInit(void* vctx, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (ctx == nullptr || key == nullptr) return 0;
  // Cleared before the key is looked at: a delegate left from an earlier init would make
  // CipherDecrypt use the old key instead of the token.
  EVP_PKEY_CTX_free(ctx->delegate);
  ctx->delegate = nullptr;
  if (key->is_software()) return StartDelegate(ctx, *key, true, params) ? 1 : 0;
  if (!key->has_private()) {
    RaiseError(ctx->provider, kReasonNotExportable, "decryption needs a private-key object loaded from an skf: URI");
    return 0;
  }
  if (key->use != KeyUse::kExchange) {
    RaiseError(ctx->provider, kReasonWrongKeyUse, "%s: decryption is done with the exchange key (use=exchange)",
               key->description.c_str());
    return 0;
  }
  ctx->key = key;
  // The delegate is null here, so this only checks the digest.
  return CipherSetCtxParams(ctx, params);
}

int CipherDecrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
                  size_t inlen) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  if (ctx->delegate != nullptr) {
    // Capacity on the way in, bytes written on the way out; *outlen changes only on success.
    size_t length = outsize;
    const int ok = EVP_PKEY_decrypt(ctx->delegate, out, &length, in, inlen);
    if (ok == 1) *outlen = length;
    return ok == 1 ? 1 : 0;
  }
  std::vector<std::uint8_t> blob = DecodeCiphertext(std::span<const std::uint8_t>(in, inlen));
  if (blob.empty()) {
    RaiseError(ctx->provider, kReasonBadInput,
               "not an SM2 ciphertext SEQUENCE { x, y, hash (32 bytes), ciphertext (1 to 32672 bytes) }");
    return 0;
  }
  // Points into blob's storage, so blob must stay alive and unresized until the token call is
  // over.
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  // SM2 ciphertext bytes are as many as the plaintext's: 16 bytes encrypted give a CipherLen of
  // 16.
  const size_t plain_length = cipher->CipherLen;
  // A null out asks for the size, answered from the decoded blob without using the token.
  if (out == nullptr) {
    *outlen = plain_length;
    return 1;
  }
  if (outsize < plain_length) {
    RaiseError(ctx->provider, kReasonBadInput, "the plaintext needs %zu bytes, %zu given", plain_length, outsize);
    return 0;
  }
  // The token writes here first, so out receives nothing unless the call succeeded with a
  // plausible length.
  std::vector<std::uint8_t> plain(plain_length);
  ULONG length = 0;
  const bool ok = RunOnToken(*ctx->key, "SKF_ECCPrvKeyDecrypt", [&](HCONTAINER container) {
    // Set inside the lambda so that the call starts from the full capacity, whatever length held
    // before.
    length = static_cast<ULONG>(plain.size());
    return SKF_ECCPrvKeyDecrypt(container, kExchangeKeySelector, cipher, plain.data(), &length);
  });
  // The length comes back from the call; one above the buffer's size would make memcpy read past
  // its end.
  if (ok && length <= plain.size()) {
    std::memcpy(out, plain.data(), length);
    *outlen = length;
  }
  // Wipes the plaintext copy after failures too; unlike memset, OPENSSL_cleanse is not optimised
  // away.
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok && length <= plain_length ? 1 : 0;
}

int CipherEncryptInit(void* vctx, void* keydata, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (ctx == nullptr || key == nullptr || !key->has_public) return 0;
  return StartDelegate(ctx, *key, false, params) ? 1 : 0;
}

int CipherEncrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
                  size_t inlen) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  size_t length = outsize;
  // Without a delegate no encrypt init has been done, and the call fails.
  const int ok = ctx->delegate != nullptr ? EVP_PKEY_encrypt(ctx->delegate, out, &length, in, inlen) : 0;
  if (ok == 1) *outlen = length;
  return ok == 1 ? 1 : 0;
}

// OSSL_DISPATCH holds untyped function pointers that OpenSSL casts back by id, so the compiler
// cannot catch a function whose signature does not match its id.
template <typename F>
void (*Fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace

// OpenSSL reads entries until the zero id, so the terminator must stay last.
const OSSL_DISPATCH kAsymCipherFunctions[] = {
    {OSSL_FUNC_ASYM_CIPHER_NEWCTX, Fn(CipherNewCtx)},
    {OSSL_FUNC_ASYM_CIPHER_FREECTX, Fn(CipherFreeCtx)},
    {OSSL_FUNC_ASYM_CIPHER_DUPCTX, Fn(CipherDupCtx)},
    {OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, Fn(CipherDecryptInit)},
    {OSSL_FUNC_ASYM_CIPHER_DECRYPT, Fn(CipherDecrypt)},
    {OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, Fn(CipherEncryptInit)},
    {OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Fn(CipherEncrypt)},
    {OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, Fn(CipherGetCtxParams)},
    {OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, Fn(CipherGettableParams)},
    {OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, Fn(CipherSetCtxParams)},
    {OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, Fn(CipherSettableParams)},
    {0, nullptr},
};

}  // namespace qvskf_provider
