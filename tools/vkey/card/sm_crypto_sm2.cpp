// sm_crypto_sm2.cpp - SM2 signatures of a digest and SM2 encryption, through EVP_PKEY.
//
// OpenSSL speaks DER: a signature is SEQUENCE { r INTEGER, s INTEGER } and a ciphertext is
// SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }. The card speaks fixed
// 32-byte fields, so both are translated here through a small bounded DER reader and writer.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "card/sm_crypto.h"
#include "card/sm_crypto_openssl.h"

namespace vkey::card::sm {

namespace {

// Signs, verifies, encrypts and decrypts with SM2 by driving EVP_PKEY and translating between its
// DER and the card's fixed fields. A key object must be loaded first; Load validates the key and
// builds the EVP_PKEY, and each operation then makes its own EVP_PKEY_CTX on first use and keeps
// it for later calls. Signatures and ciphertexts coming from OpenSSL are parsed by DerReader,
// while those going in are built with the Append functions. The one-shot functions at the end load
// a temporary object, run one operation and drop it.
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerOctetString = 0x04;
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerLongForm = 0x80;

// ---- DER, only as far as these two structures need it -------------------------------------------

class DerReader {
 public:
  // The reader keeps a view and copies nothing, so the bytes must outlive both the reader and the
  // spans it returns.
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}

  // The contents of the next element, which must carry the tag.
  std::optional<std::span<const std::uint8_t>> Element(std::uint8_t tag) {
    // Two bytes are the least an element can have: a tag and a length. On a mismatch data_ is left
    // untouched, so a failed read consumes nothing.
    if (data_.size() < 2 || data_[0] != tag) return std::nullopt;
    std::size_t length = data_[1];
    std::size_t header = 2;
    if (length & kDerLongForm) {
      const std::size_t count = length & ~kDerLongForm;
      // A count of 0 is the indefinite form, which DER forbids. Three length bytes allow contents
      // of up to 0xFFFFFF bytes.
      if (count == 0 || count > 3 || data_.size() < 2 + count) return std::nullopt;
      length = 0;
      // The length bytes are big-endian: for 82 01 2C the count is 2, the length becomes 1 * 256 +
      // 44 = 300 and the header takes 4 bytes.
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
      header += count;
    }
    // The earlier checks guarantee that size is at least header, so the subtraction cannot wrap.
    // Comparing this way round also avoids adding an unchecked length to header.
    if (data_.size() - header < length) return std::nullopt;
    const std::span<const std::uint8_t> contents = data_.subspan(header, length);
    data_ = data_.subspan(header + length);
    return contents;
  }

  // A non-negative INTEGER of at most 32 significant bytes, left-padded.
  bool Integer(Scalar& out) {
    const auto contents = Element(kDerInteger);
    // A set top bit in the first byte means a negative number in DER, and neither coordinates nor
    // signature halves can be negative.
    if (!contents || contents->empty() || ((*contents)[0] & 0x80) != 0) return false;
    std::span<const std::uint8_t> value = *contents;
    while (!value.empty() && value[0] == 0) value = value.subspan(1);
    // The sign byte is gone by now, so 33 bytes such as 00 FF ... shrink to 32 and fit. A zero is
    // left with no digits and comes out as 32 zero bytes.
    if (value.size() > out.size()) return false;
    out.fill(0);
    std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
    return true;
  }

  // Used after the last expected field, so that trailing bytes make the whole structure invalid.
  bool Empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

// Picks the shortest form, as DER demands: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01
// 2C.
void AppendLength(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length < kDerLongForm) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFF) {
    out.push_back(kDerLongForm | 1);
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(kDerLongForm | 2);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(kDerLongForm | 3);
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
}

void AppendElement(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> contents) {
  out.push_back(tag);
  AppendLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

// The minimal encoding of a non-negative integer: no leading zeros but one before a high bit.
void AppendInteger(std::vector<std::uint8_t>& out, const Scalar& value) {
  // The loop below stops at one remaining digit, which keeps digits[0] valid and encodes zero as
  // 02 01 00.
  std::span<const std::uint8_t> digits(value);
  while (digits.size() > 1 && digits[0] == 0) digits = digits.subspan(1);
  std::vector<std::uint8_t> contents;
  // Without the extra zero the number would read as negative: a value of 0x80 is written as 02 02
  // 00 80.
  if (digits[0] & 0x80) contents.push_back(0);
  contents.insert(contents.end(), digits.begin(), digits.end());
  AppendElement(out, kDerInteger, contents);
}

std::vector<std::uint8_t> EncodeCiphertext(const Sm2CiphertextView& ciphertext) {
  Scalar x;
  Scalar y;
  std::copy(ciphertext.c1_x.begin(), ciphertext.c1_x.end(), x.begin());
  std::copy(ciphertext.c1_y.begin(), ciphertext.c1_y.end(), y.begin());
  // The contents are built first because the length of the SEQUENCE, which precedes them, is not
  // known until they are complete.
  std::vector<std::uint8_t> body;
  AppendInteger(body, x);
  AppendInteger(body, y);
  AppendElement(body, kDerOctetString, ciphertext.c3);
  AppendElement(body, kDerOctetString, ciphertext.c2);
  std::vector<std::uint8_t> der;
  AppendElement(der, kDerSequence, body);
  return der;
}

// Accepts exactly one SEQUENCE with the four fields in order and nothing after them. The
// coordinates go into out as they are read, so out is meaningful only when the result is true.
bool DecodeCiphertext(std::span<const std::uint8_t> der, std::size_t plaintext_size, Sm2Ciphertext& out) {
  DerReader outer(der);
  const auto body = outer.Element(kDerSequence);
  if (!body || !outer.Empty()) return false;
  DerReader fields(*body);
  if (!fields.Integer(out.c1_x) || !fields.Integer(out.c1_y)) return false;
  const auto c3 = fields.Element(kDerOctetString);
  const auto c2 = fields.Element(kDerOctetString);
  // SM2 masks the plaintext with a key stream, so C2 must be exactly as long as the plaintext.
  if (!c3 || !c2 || !fields.Empty() || c3->size() != out.c3.size() || c2->size() != plaintext_size) return false;
  std::copy(c3->begin(), c3->end(), out.c3.begin());
  out.c2.assign(c2->begin(), c2->end());
  return true;
}

// SEQUENCE { INTEGER r, INTEGER s } with both integers at their longest (33 bytes).
constexpr std::size_t kMaxSignatureDer = 2 + 2 * (2 + kSm2ScalarSize + 1);

// OpenSSL counts many buffer lengths in an int, so larger inputs are turned away before any call.
bool InRange(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// ---- Key objects ------------------------------------------------------------------------------

struct Sm2PrivateKeyObject::Context {
  Sm2KeyPair pair;  // wiped with the object (Sm2PrivateKey wipes itself)
  detail::Pkey pkey;
  detail::PkeyCtx sign;     // made on the first signature
  detail::PkeyCtx decrypt;  // made on the first decryption
};

// These members are defaulted here and not in the class, because destroying or replacing context_
// needs the complete Context type.
Sm2PrivateKeyObject::Sm2PrivateKeyObject() = default;
Sm2PrivateKeyObject::~Sm2PrivateKeyObject() = default;
Sm2PrivateKeyObject::Sm2PrivateKeyObject(Sm2PrivateKeyObject&&) noexcept = default;
Sm2PrivateKeyObject& Sm2PrivateKeyObject::operator=(Sm2PrivateKeyObject&&) noexcept = default;

bool Sm2PrivateKeyObject::Load(const Sm2KeyPair& pair) {
  // The old key goes first, so a failed Load leaves the object empty and not still holding the
  // previous key. The cached operation contexts go with it, as they are bound to the old EVP_PKEY.
  context_.reset();
  auto context = std::make_unique<Context>();
  context->pkey = detail::PkeyFromKeyPair(pair);
  if (!context->pkey) return false;
  context->pair = pair;
  context_ = std::move(context);
  return true;
}

bool Sm2PrivateKeyObject::Holds(const Sm2KeyPair& pair) const {
  // The secret half is compared in constant time. An empty object holds no pair and answers false.
  return context_ &&
         CRYPTO_memcmp(context_->pair.private_key.d.data(), pair.private_key.d.data(), kSm2ScalarSize) == 0 &&
         context_->pair.public_key == pair.public_key;
}

bool Sm2PrivateKeyObject::Sign(std::span<const std::uint8_t, kSm3DigestSize> digest, Sm2Signature& out) {
  if (!context_) return false;
  if (!context_->sign) {
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new(context_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return false;
    // Stored only once the init has succeeded, so after a failure the next call starts again with
    // a new context.
    context_->sign = std::move(ctx);
  }
  // For SM2, EVP_PKEY_sign signs its input as the value e itself: no hashing and no Z here.
  std::array<std::uint8_t, kMaxSignatureDer> der{};
  // Goes in as the capacity of der and comes back as the length written, which varies with the
  // leading zeros and sign bytes of r and s.
  std::size_t der_size = der.size();
  if (EVP_PKEY_sign(context_->sign.get(), der.data(), &der_size, digest.data(), digest.size()) <= 0) return false;
  DerReader outer(std::span<const std::uint8_t>(der.data(), der_size));
  const auto body = outer.Element(kDerSequence);
  if (!body || !outer.Empty()) return false;
  DerReader fields(*body);
  // Parsing into a local keeps out unchanged if s or the end check fails after r has been read.
  Sm2Signature signature;
  if (!fields.Integer(signature.r) || !fields.Integer(signature.s) || !fields.Empty()) return false;
  out = signature;
  return true;
}

bool Sm2PrivateKeyObject::Decrypt(const Sm2CiphertextView& ciphertext, std::vector<std::uint8_t>& plaintext) {
  if (!context_ || ciphertext.c2.empty() || !InRange(ciphertext.c2.size())) return false;
  if (!context_->decrypt) {
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new(context_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return false;
    context_->decrypt = std::move(ctx);
  }
  EVP_PKEY_CTX* ctx = context_->decrypt.get();
  const std::vector<std::uint8_t> der = EncodeCiphertext(ciphertext);
  std::size_t size = 0;
  // With a null output this call only reports how large a buffer is needed; the decryption happens
  // in the second call.
  if (EVP_PKEY_decrypt(ctx, nullptr, &size, der.data(), der.size()) <= 0) return false;
  std::vector<std::uint8_t> result(size);
  // Fails for C1 off the curve and for a C3 that does not match.
  if (EVP_PKEY_decrypt(ctx, result.data(), &size, der.data(), der.size()) <= 0) {
    // Whatever a failed decryption may have left in the buffer is cleared before the memory is
    // released.
    Wipe(result);
    return false;
  }
  // The second call has set size to the actual plaintext length, which may be less than was
  // reserved.
  result.resize(size);
  plaintext = std::move(result);
  return true;
}

struct Sm2PublicKeyObject::Context {
  Sm2PublicKey key;
  detail::Pkey pkey;
  detail::PkeyCtx verify;   // made on the first verification
  detail::PkeyCtx encrypt;  // made on the first encryption
};

Sm2PublicKeyObject::Sm2PublicKeyObject() = default;
Sm2PublicKeyObject::~Sm2PublicKeyObject() = default;
Sm2PublicKeyObject::Sm2PublicKeyObject(Sm2PublicKeyObject&&) noexcept = default;
Sm2PublicKeyObject& Sm2PublicKeyObject::operator=(Sm2PublicKeyObject&&) noexcept = default;

// Works like the private object's Load: a key that is off the curve is refused and leaves the
// object empty.
bool Sm2PublicKeyObject::Load(const Sm2PublicKey& key) {
  context_.reset();
  auto context = std::make_unique<Context>();
  context->pkey = detail::PkeyFromPublicKey(key);
  if (!context->pkey) return false;
  context->key = key;
  context_ = std::move(context);
  return true;
}

bool Sm2PublicKeyObject::Holds(const Sm2PublicKey& key) const { return context_ && context_->key == key; }

bool Sm2PublicKeyObject::Verify(std::span<const std::uint8_t, kSm3DigestSize> digest,
                                const Sm2Signature& signature) {
  if (!context_) return false;
  if (!context_->verify) {
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new(context_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
    context_->verify = std::move(ctx);
  }
  // Leading zeros have to be dropped and sign bytes added, so the DER length differs between
  // signatures and cannot be a fixed template.
  std::vector<std::uint8_t> body;
  body.reserve(kMaxSignatureDer);
  AppendInteger(body, signature.r);
  AppendInteger(body, signature.s);
  std::vector<std::uint8_t> der;
  der.reserve(kMaxSignatureDer);
  AppendElement(der, kDerSequence, body);
  // A wrong signature returns 0 and an error may return a negative number, so only a comparison
  // with 1 is a valid test for success.
  return EVP_PKEY_verify(context_->verify.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

bool Sm2PublicKeyObject::Encrypt(std::span<const std::uint8_t> plaintext, Sm2Ciphertext& out) {
  if (!context_ || plaintext.empty() || !InRange(plaintext.size())) return false;
  if (!context_->encrypt) {
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new(context_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return false;
    context_->encrypt = std::move(ctx);
  }
  EVP_PKEY_CTX* ctx = context_->encrypt.get();
  std::size_t der_size = 0;
  if (EVP_PKEY_encrypt(ctx, nullptr, &der_size, plaintext.data(), plaintext.size()) <= 0) return false;
  std::vector<std::uint8_t> der(der_size);
  if (EVP_PKEY_encrypt(ctx, der.data(), &der_size, plaintext.data(), plaintext.size()) <= 0) return false;
  // The size reported first is an upper bound, since the coordinates may encode shorter. The
  // unused tail must be cut off because DecodeCiphertext refuses trailing bytes.
  der.resize(der_size);
  return DecodeCiphertext(der, plaintext.size(), out);
}

// ---- One-shot operations --------------------------------------------------------------------------

bool Sm2SignDigest(const Sm2PrivateKey& key, std::span<const std::uint8_t, kSm3DigestSize> digest,
                   Sm2Signature& out) {
  Sm2KeyPair pair;
  pair.private_key = key;
  Sm2PrivateKeyObject object;
  // The order matters: Load insists on a valid public half, so it is derived first, and && stops
  // at the first failure. Callers with many digests for one key save the repeated derivation by
  // keeping an Sm2PrivateKeyObject.
  return Sm2DerivePublicKey(key.d, pair.public_key) && object.Load(pair) && object.Sign(digest, out);
}

bool Sm2VerifyDigest(const Sm2PublicKey& key, std::span<const std::uint8_t, kSm3DigestSize> digest,
                     const Sm2Signature& signature) {
  Sm2PublicKeyObject object;
  return object.Load(key) && object.Verify(digest, signature);
}

bool Sm2Encrypt(const Sm2PublicKey& key, std::span<const std::uint8_t> plaintext, Sm2Ciphertext& out) {
  Sm2PublicKeyObject object;
  return object.Load(key) && object.Encrypt(plaintext, out);
}

bool Sm2Decrypt(const Sm2PrivateKey& key, const Sm2CiphertextView& ciphertext, std::vector<std::uint8_t>& plaintext) {
  Sm2KeyPair pair;
  pair.private_key = key;
  Sm2PrivateKeyObject object;
  // As for signing, the public half is derived only to satisfy Load; decryption itself needs d.
  return Sm2DerivePublicKey(key.d, pair.public_key) && object.Load(pair) && object.Decrypt(ciphertext, plaintext);
}

bool Sm2Decrypt(const Sm2PrivateKey& key, const Sm2Ciphertext& ciphertext, std::vector<std::uint8_t>& plaintext) {
  const Sm2CiphertextView view{ciphertext.c1_x, ciphertext.c1_y, ciphertext.c3, ciphertext.c2};
  return Sm2Decrypt(key, view, plaintext);
}

}  // namespace vkey::card::sm
