// sm2_der.cpp - PEM and DER through OpenSSL. The key does every SM2 computation; OpenSSL here
// only encodes and decodes.
#include "sm2_der.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "openssl_ptr.h"

namespace skftool {

// SM2Cipher ::= SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER, HASH OCTET STRING (32),
//                          CipherText OCTET STRING }
struct Sm2Ciphertext {
  // Sm2Ciphertext_new allocates all four members and Sm2Ciphertext_free releases them, so code
  // filling the structure copies values into them instead of replacing the pointers.
  BIGNUM* x;
  BIGNUM* y;
  ASN1_OCTET_STRING* hash;
  ASN1_OCTET_STRING* cipher;
};
// Declares the new, free, d2i and i2d functions for the type. The template below sets the order of
// the fields in the encoding, so reordering it changes the format.
DECLARE_ASN1_FUNCTIONS(Sm2Ciphertext)

ASN1_SEQUENCE(Sm2Ciphertext) = {
    ASN1_SIMPLE(Sm2Ciphertext, x, BIGNUM),
    ASN1_SIMPLE(Sm2Ciphertext, y, BIGNUM),
    ASN1_SIMPLE(Sm2Ciphertext, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Sm2Ciphertext, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Sm2Ciphertext)

IMPLEMENT_ASN1_FUNCTIONS(Sm2Ciphertext)

namespace {

constexpr std::size_t kValueLength = 32;
constexpr std::size_t kHighHalf = 32;  // 32-byte values sit in the last half of 64-byte fields
constexpr std::size_t kHashLength = 32;
// Leads an uncompressed point and also a raw ciphertext, which begins with one. DecodeCiphertext
// tells raw input from DER by this byte against kDerSequence.
constexpr std::uint8_t kUncompressedPoint = 0x04;
constexpr std::uint8_t kDerSequence = 0x30;
constexpr char kSm2Group[] = "SM2";
constexpr char kPemStart[] = "-----BEGIN";

using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using SigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using CiphertextPtr = OpenSslPtr<Sm2Ciphertext, Sm2Ciphertext_free>;

// The marker may stand anywhere in the input, so a PEM block preceded by explanatory text is still
// taken as PEM.
bool IsPem(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  return text.find(kPemStart) != std::string_view::npos;
}

// The BIO reads straight from the caller's buffer without copying it, so input must outlive it.
// The length is narrowed to int, which is why callers compare the size with INT32_MAX first.
BioPtr MemoryBio(std::span<const std::uint8_t> input) {
  return BioPtr(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
}

Bytes BioBytes(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees the BIO.
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) Failure("PEM encoding failed");
  return Bytes(data, data + length);
}

// A 32-byte big-endian value; numbers wider than that are not SM2 values.
void Put32(const BIGNUM* n, std::uint8_t* out, const char* what) {
  // DER integers carry no fixed width, so short values are padded on the left: the number 1
  // becomes 31 zero bytes and then 01. A value needing 33 bytes or a negative one is refused
  // before anything is written.
  if (n == nullptr || BN_is_negative(n) || BN_num_bytes(n) > static_cast<int>(kValueLength) ||
      BN_bn2binpad(n, out, kValueLength) != static_cast<int>(kValueLength)) {
    UsageError(std::string(what) + " is not a 256-bit value");
  }
}

// Takes exactly 32 bytes, leading zeros included. The result is null when OpenSSL cannot allocate
// the number, so callers test it before use.
BnPtr Get32(const std::uint8_t* value) { return BnPtr(BN_bin2bn(value, kValueLength, nullptr)); }

// Whole-input DER decoding: d2i must consume every byte.
template <typename T, typename D2i>
T* DecodeWhole(std::span<const std::uint8_t> der, D2i d2i) {
  // d2i advances the pointer it is given, so it gets a copy; where p stops shows how much was
  // parsed. A 70-byte structure in a 72-byte input leaves p two bytes short of the end.
  const unsigned char* p = der.data();
  T* value = d2i(nullptr, &p, static_cast<long>(der.size()));
  if (value != nullptr && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return value;
}

// Tries a bare public key first and then a certificate, in PEM or DER. Null means that neither
// fits, and the caller words the error.
PkeyPtr ReadPublicKey(std::span<const std::uint8_t> input) {
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  if (IsPem(input)) {
    BioPtr bio = MemoryBio(input);
    if (PkeyPtr key{PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)}) return key;
    // The first attempt has read through the BIO, so the certificate is looked for in a fresh one
    // from the start of the input.
    bio = MemoryBio(input);
    X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
  }
  const unsigned char* p = input.data();
  PkeyPtr key{d2i_PUBKEY(nullptr, &p, static_cast<long>(input.size()))};
  if (key && p == input.data() + input.size()) return key;
  // The first parse may have moved p, as it does for a key followed by extra bytes, so it goes
  // back to the start.
  p = input.data();
  X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(input.size()))};
  if (!cert || p != input.data() + input.size()) return nullptr;
  return PkeyPtr(X509_get_pubkey(cert.get()));
}

}  // namespace

// Builds the 65-byte point 04 || X || Y from the last halves of the blob's 64-byte fields and lets
// OpenSSL make a key of it, which is then written as a SubjectPublicKeyInfo.
Bytes EncodePublicKey(const ECCPUBLICKEYBLOB& blob, Form form) {
  unsigned char point[1 + 2 * kValueLength];
  point[0] = kUncompressedPoint;
  std::memcpy(point + 1, blob.XCoordinate + kHighHalf, kValueLength);
  std::memcpy(point + 1 + kValueLength, blob.YCoordinate + kHighHalf, kValueLength);
  // OSSL_PARAM takes a non-const pointer, hence the local copy of the name. The size 0 given below
  // makes OpenSSL measure the string itself.
  char group[sizeof kSm2Group];
  std::memcpy(group, kSm2Group, sizeof group);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx{EVP_PKEY_CTX_new_from_name(nullptr, kSm2Group, nullptr)};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    Failure("the key's public key is not an SM2 point");
  }
  PkeyPtr key{raw};
  if (form == Form::kDer) {
    // Starting from null makes i2d allocate the buffer, which is then ours to release with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) Failure("DER encoding of the public key failed");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
  }
  BioPtr bio{BIO_new(BIO_s_mem())};
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) Failure("PEM encoding of the public key failed");
  return BioBytes(bio.get());
}

ECCPUBLICKEYBLOB DecodePublicKey(std::span<const std::uint8_t> input) {
  PkeyPtr key = ReadPublicKey(input);
  if (!key) UsageError("not a public key or certificate (PEM or DER)");
  char group[64] = {};
  std::size_t group_length = 0;
  // The curve is checked by name because size says nothing: a P-256 key also has 256-bit
  // coordinates and would pass Put32.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1 ||
      std::strcmp(group, kSm2Group) != 0) {
    UsageError("not an SM2 public key");
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool have = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Each number read is a new allocation that belongs to the caller. They get owners before the
  // check, so one that was read is owned even if the other is missing.
  BnPtr owned_x{x}, owned_y{y};
  if (!have) UsageError("the public key has no point");
  // Zeroing the blob leaves the first 32 bytes of each 64-byte field zero; Put32 fills only the
  // last 32.
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  Put32(x, blob.XCoordinate + kHighHalf, "the public key's X");
  Put32(y, blob.YCoordinate + kHighHalf, "the public key's Y");
  return blob;
}

// The DER length varies, because an INTEGER drops leading zeros and gains a 00 byte when its top
// bit is set. With both values at 33 bytes it is 2 + 2 * (2 + 33) = 72 bytes.
Bytes EncodeSignature(const ECCSIGNATUREBLOB& blob) {
  SigPtr sig{ECDSA_SIG_new()};
  BnPtr r = Get32(blob.r + kHighHalf);
  BnPtr s = Get32(blob.s + kHighHalf);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then the BnPtrs own them; after
  // it they must let go, or both numbers would be freed twice.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) Failure("signature encoding failed");
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) Failure("signature encoding failed");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

ECCSIGNATUREBLOB DecodeSignature(std::span<const std::uint8_t> der) {
  SigPtr sig{DecodeWhole<ECDSA_SIG>(der, d2i_ECDSA_SIG)};
  if (!sig) UsageError("not a DER ECDSA-Sig-Value signature");
  ECCSIGNATUREBLOB blob{};
  // The get0 pointers are borrowed from sig and must not be freed. Put32 restores the leading
  // zeros that DER leaves out.
  Put32(ECDSA_SIG_get0_r(sig.get()), blob.r + kHighHalf, "the signature's r");
  Put32(ECDSA_SIG_get0_s(sig.get()), blob.s + kHighHalf, "the signature's s");
  return blob;
}

// The ciphertext runs on from the blob's Cipher field, so the buffer is the structure plus
// cipher_length bytes, all zero at first. The length is fixed here and has to be known before the
// blob is made.
CipherBlob::CipherBlob(std::size_t cipher_length) : bytes_(sizeof(ECCCIPHERBLOB) + cipher_length, 0) {
  get()->CipherLen = static_cast<ULONG>(cipher_length);
}

Bytes EncodeCiphertext(const ECCCIPHERBLOB& blob, CipherForm form) {
  const std::uint8_t* x = blob.XCoordinate + kHighHalf;
  const std::uint8_t* y = blob.YCoordinate + kHighHalf;
  // Raw form is 04 || X || Y || hash || ciphertext with no length fields, 97 bytes more than the
  // plain ciphertext: a CipherLen of 19 gives 116 bytes.
  if (form == CipherForm::kRaw) {
    Bytes out;
    out.push_back(kUncompressedPoint);
    out.insert(out.end(), x, x + kValueLength);
    out.insert(out.end(), y, y + kValueLength);
    out.insert(out.end(), blob.HASH, blob.HASH + kHashLength);
    out.insert(out.end(), blob.Cipher, blob.Cipher + blob.CipherLen);
    return out;
  }
  CiphertextPtr c{Sm2Ciphertext_new()};
  if (!c) Failure("ciphertext encoding failed");
  BnPtr bx = Get32(x), by = Get32(y);
  // BN_copy leaves bx and by with their own owners, so unlike in EncodeSignature nothing is
  // released by hand.
  if (!bx || !by || BN_copy(c->x, bx.get()) == nullptr || BN_copy(c->y, by.get()) == nullptr ||
      ASN1_OCTET_STRING_set(c->hash, blob.HASH, static_cast<int>(kHashLength)) != 1 ||
      ASN1_OCTET_STRING_set(c->cipher, blob.Cipher, static_cast<int>(blob.CipherLen)) != 1) {
    Failure("ciphertext encoding failed");
  }
  unsigned char* der = nullptr;
  const int length = i2d_Sm2Ciphertext(c.get(), &der);
  if (length <= 0) Failure("ciphertext encoding failed");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The first byte picks the form, since a DER SEQUENCE starts with 30 and a raw ciphertext with 04.
// Both ways end in the same blob layout.
CipherBlob DecodeCiphertext(std::span<const std::uint8_t> input) {
  constexpr std::size_t kRawHead = 1 + 2 * kValueLength + kHashLength;
  if (!input.empty() && input[0] == kUncompressedPoint) {
    // The fixed part is 1 + 64 + 32 = 97 bytes, and at least one byte of ciphertext must follow.
    // This also keeps the subtraction below from wrapping; 116 bytes of input leave 19.
    if (input.size() <= kRawHead) UsageError("raw ciphertext too short (04 || X || Y || C3 || C2)");
    CipherBlob blob(input.size() - kRawHead);
    std::memcpy(blob.get()->XCoordinate + kHighHalf, input.data() + 1, kValueLength);
    std::memcpy(blob.get()->YCoordinate + kHighHalf, input.data() + 1 + kValueLength, kValueLength);
    std::memcpy(blob.get()->HASH, input.data() + 1 + 2 * kValueLength, kHashLength);
    std::memcpy(blob.get()->Cipher, input.data() + kRawHead, input.size() - kRawHead);
    return blob;
  }
  if (input.empty() || input[0] != kDerSequence) UsageError("not an SM2 ciphertext (DER or raw C1C3C2)");
  CiphertextPtr c{DecodeWhole<Sm2Ciphertext>(input, d2i_Sm2Ciphertext)};
  if (!c) UsageError("not a DER SM2 ciphertext");
  // The ASN.1 template accepts an OCTET STRING of any length, so the size is checked here, before
  // the fixed 32-byte copy into HASH.
  if (ASN1_STRING_length(c->hash) != static_cast<int>(kHashLength)) UsageError("the ciphertext's hash is not 32 bytes");
  const int cipher_length = ASN1_STRING_length(c->cipher);
  if (cipher_length <= 0) UsageError("the ciphertext is empty");
  CipherBlob blob(static_cast<std::size_t>(cipher_length));
  Put32(c->x, blob.get()->XCoordinate + kHighHalf, "the ciphertext's X");
  Put32(c->y, blob.get()->YCoordinate + kHighHalf, "the ciphertext's Y");
  std::memcpy(blob.get()->HASH, ASN1_STRING_get0_data(c->hash), kHashLength);
  std::memcpy(blob.get()->Cipher, ASN1_STRING_get0_data(c->cipher), static_cast<std::size_t>(cipher_length));
  return blob;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to end.
Sm2PrivateKey::~Sm2PrivateKey() { OPENSSL_cleanse(d, sizeof d); }

// Fills the caller's object in place, so the scalar is not passed through a returned copy, and the
// destructor of Sm2PrivateKey clears it. The public point is taken from the parsed key, not
// computed here.
void DecodePrivateKey(std::span<const std::uint8_t> input, Sm2PrivateKey& out) {
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) UsageError("not a private key");
  BioPtr bio = MemoryBio(input);
  PkeyPtr key{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
  if (!key) UsageError("not a PEM private key (an encrypted one must be decrypted first: openssl pkey)");
  char group[64] = {};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1 ||
      std::strcmp(group, kSm2Group) != 0) {
    UsageError("not an SM2 private key");
  }
  BIGNUM* d = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool have = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // The scalar needs its own owner: BnPtr frees with BN_free, which does not promise to clear the
  // memory, while BN_clear_free zeroes it first. A null is accepted.
  struct Clear {
    BIGNUM* n;
    ~Clear() { BN_clear_free(n); }
  } owned_d{d};
  BnPtr owned_x{x}, owned_y{y};
  if (!have) UsageError("the private key has no scalar or no public point");
  Put32(d, out.d, "the private key");
  out.public_key = ECCPUBLICKEYBLOB{};
  out.public_key.BitLen = 256;
  Put32(x, out.public_key.XCoordinate + kHighHalf, "the public key's X");
  Put32(y, out.public_key.YCoordinate + kHighHalf, "the public key's Y");
}

// Always yields DER. From PEM input the first certificate is taken, and blocks after it are not
// read.
Bytes CertificateDer(std::span<const std::uint8_t> input) {
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) UsageError("certificate too long");
  X509Ptr cert;
  if (IsPem(input)) {
    BioPtr bio = MemoryBio(input);
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) UsageError("not a PEM certificate");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) UsageError("certificate encoding failed");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
  }
  // Parsed only to prove that the input is one whole certificate with nothing after it; the parsed
  // object is not used for the result.
  cert.reset(DecodeWhole<X509>(input, d2i_X509));
  if (!cert) UsageError("not a DER certificate");
  return Bytes(input.begin(), input.end());  // the bytes as given, not a re-encoding
}

Bytes EncodeCertificate(std::span<const std::uint8_t> der, Form form) {
  // DER goes out unparsed, so a certificate OpenSSL cannot read can still be exported this way.
  // PEM output has to parse it first.
  if (form == Form::kDer) return Bytes(der.begin(), der.end());
  X509Ptr cert{DecodeWhole<X509>(der, d2i_X509)};
  if (!cert) Failure("the key's certificate does not parse as X.509; export it as DER");
  BioPtr bio{BIO_new(BIO_s_mem())};
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) Failure("PEM encoding of the certificate failed");
  return BioBytes(bio.get());
}

}  // namespace skftool
