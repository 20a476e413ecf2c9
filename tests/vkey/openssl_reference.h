// openssl_reference.h - SM2, SM3 and SM4 computed by OpenSSL alone, as the independent
// implementation that the virtual key's answers are checked against. Nothing here uses the
// key's own code: keys are raw 32-byte values, signatures r and s, ciphertexts C1 (x, y), C3
// and C2, converted to and from OpenSSL's DER with OpenSSL's own ASN.1 functions. Header-only,
// so that the card tests and the end-to-end tests can both include it.
//
// Failures are reported through GoogleTest (ADD_FAILURE) and an empty or false result.
#ifndef VKEY_TESTS_OPENSSL_REFERENCE_H
#define VKEY_TESTS_OPENSSL_REFERENCE_H

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vkey::reference {

using Bytes32 = std::array<std::uint8_t, 32>;

// The ID that signers use by default, and the one the tests sign with.
inline constexpr std::string_view kDefaultId = "1234567812345678";

// The span points into text and copies nothing, so the characters behind text must stay alive
// while the span is in use. A string literal or kDefaultId meets that.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Three big-endian numbers at their full 32 bytes, with leading zeros kept. GenerateKeyPair leaves
// all three at zero when OpenSSL fails.
struct KeyPair {
  Bytes32 d{};
  Bytes32 x{};
  Bytes32 y{};
};

// Both halves are big-endian and padded to 32 bytes. An all-zero value means that signing failed:
// a valid SM2 signature has r and s of at least 1, so the two cannot be confused.
struct Signature {
  Bytes32 r{};
  Bytes32 s{};
};

// x and y are the ephemeral point C1, hash is C3, and cipher is C2, which has the length of the
// plaintext because SM2 XORs it with a key stream.
struct Ciphertext {
  Bytes32 x{};
  Bytes32 y{};
  Bytes32 hash{};
  std::vector<std::uint8_t> cipher;
};

namespace detail {

// One deleter with an overload per OpenSSL type, so that a single unique_ptr alias covers them
// all; unique_ptr does not call it for null. The sequence overload frees the stack together with
// its elements, so an item pushed on a stack must not be freed separately. The unsigned char
// overload is for buffers that the i2d functions allocate.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ASN1_SEQUENCE_ANY* p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// BN_bn2binpad fills from the left with zeros: the value 0x1234 becomes thirty zero bytes, then 12
// 34. An unpadded conversion would drop the leading zeros and shift the number in the array. A
// value that needs more than 32 bytes makes it return -1, which is reported as a test failure.
inline Bytes32 FromBn(const BIGNUM* bn) {
  Bytes32 out{};
  if (BN_bn2binpad(bn, out.data(), 32) != 32) ADD_FAILURE() << "value wider than 32 bytes";
  return out;
}

// The inverse of FromBn. Leading zero bytes vanish inside the BIGNUM, and FromBn puts them back.
inline Owned<BIGNUM> ToBn(const Bytes32& value) { return Owned<BIGNUM>(BN_bin2bn(value.data(), 32, nullptr)); }

// Builds an OpenSSL key from raw numbers. With d null the result holds the public half and can
// verify or encrypt; with d it can also sign and decrypt. The result is null, with a test failure
// recorded, when OpenSSL does not accept the values, so callers check it before use.
inline Owned<EVP_PKEY> MakeKey(const Bytes32* d, const Bytes32& x, const Bytes32& y) {
  // The uncompressed point encoding: one tag byte 0x04, x at offsets 1 to 32 and y at offsets 33
  // to 64, 65 bytes in all.
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to what is pushed and copies the values in OSSL_PARAM_BLD_to_param,
  // so priv and point have to live until that call. That is why the BIGNUM has a named owner here
  // and is not a temporary in the push.
  Owned<BIGNUM> priv = d != nullptr ? ToBn(*d) : nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection has to match the parameters pushed above: a key pair when priv is set, otherwise
  // a public key. key stays null until EVP_PKEY_fromdata succeeds, and ownership then passes to
  // the returned pointer.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ADD_FAILURE() << "OpenSSL refused the SM2 key";
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// Encodes r and s as a DER SEQUENCE of two INTEGERs, the form that EVP_DigestVerify reads. DER
// integers are minimal and signed: a leading zero byte is dropped, while a 32-byte value with its
// top bit set grows to 33 bytes. An encoding error gives an empty vector.
inline std::vector<std::uint8_t> SignatureToDer(const Signature& signature) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers, hence release(); keeping them in their owners
  // as well would free them twice.
  ECDSA_SIG_set0(sig.get(), ToBn(signature.r).release(), ToBn(signature.s).release());
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig.get(), &der);
  // With der null on entry, i2d_ECDSA_SIG allocates the buffer itself. The owner frees it on
  // either return, after the bytes have been copied into the vector.
  Owned<unsigned char> owned(der);
  if (size <= 0) return {};
  return {der, der + size};
}

// Reads one coordinate back out of a parsed ciphertext. The item still belongs to its sequence, so
// it is not freed here; the BIGNUM made from it is new and is. A wrong type is reported and gives
// zeros.
inline Bytes32 IntegerValue(const ASN1_TYPE* item) {
  if (item == nullptr || item->type != V_ASN1_INTEGER) {
    ADD_FAILURE() << "ciphertext field is not an INTEGER";
    return {};
  }
  Owned<BIGNUM> bn(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
  return FromBn(bn.get());
}

// Copies the bytes out, so the result stays valid after the sequence that owns the item is freed.
// A wrong type is reported and gives an empty vector.
inline std::vector<std::uint8_t> OctetsValue(const ASN1_TYPE* item) {
  if (item == nullptr || item->type != V_ASN1_OCTET_STRING) {
    ADD_FAILURE() << "ciphertext field is not an OCTET STRING";
    return {};
  }
  const unsigned char* data = ASN1_STRING_get0_data(item->value.octet_string);
  return {data, data + ASN1_STRING_length(item->value.octet_string)};
}

// Builds the SEQUENCE that OpenSSL's SM2 decryption parses: INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2. The order of the four pushes is the order in the encoding. No field is checked
// here, so an altered ciphertext reaches OpenSSL as it is and is judged there.
inline std::vector<std::uint8_t> CiphertextToDer(const Ciphertext& ciphertext) {
  Owned<ASN1_SEQUENCE_ANY> sequence(sk_ASN1_TYPE_new_null());
  auto push_integer = [&](const Bytes32& value) {
    ASN1_TYPE* item = ASN1_TYPE_new();
    Owned<BIGNUM> bn = ToBn(value);
    // BN_to_ASN1_INTEGER creates a new object, which ASN1_TYPE_set hands over to item; the push
    // then hands item to the sequence. Only bn remains to be freed by this lambda.
    ASN1_TYPE_set(item, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
    sk_ASN1_TYPE_push(sequence.get(), item);
  };
  auto push_octets = [&](std::span<const std::uint8_t> value) {
    ASN1_TYPE* item = ASN1_TYPE_new();
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    // ASN1_OCTET_STRING_set copies the bytes, so value need not outlive the call.
    ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
    ASN1_TYPE_set(item, V_ASN1_OCTET_STRING, octets);
    sk_ASN1_TYPE_push(sequence.get(), item);
  };
  push_integer(ciphertext.x);
  push_integer(ciphertext.y);
  push_octets(ciphertext.hash);
  push_octets(ciphertext.cipher);
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
  Owned<unsigned char> owned(der);
  if (size <= 0) return {};
  return {der, der + size};
}

}  // namespace detail

// Lets OpenSSL generate the key and then exports d, x and y as plain numbers, which the tests can
// load into either implementation.
inline KeyPair GenerateKeyPair() {
  detail::Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  KeyPair pair;
  // EVP_PKEY_get_bn_param allocates a BIGNUM when it is given a null pointer, and the caller owns
  // it. The chain stops at the first failure and leaves the later pointers null.
  BIGNUM* d = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    ADD_FAILURE() << "OpenSSL SM2 key generation failed";
  }
  // Takes ownership after the check and on both outcomes, so a number exported before a later call
  // failed is still freed.
  detail::Owned<BIGNUM> od(d), ox(x), oy(y);
  if (d && x && y) pair = {detail::FromBn(d), detail::FromBn(x), detail::FromBn(y)};
  return pair;
}

// SM2 signature with SM3 over Z(id, key) || message: what a signer and a verifier outside the
// key compute.
inline Signature SignMessage(const KeyPair& pair, std::span<const std::uint8_t> id,
                             std::span<const std::uint8_t> message) {
  detail::Owned<EVP_PKEY> key = detail::MakeKey(&pair.d, pair.x, pair.y);
  // The key context outlives the digest context that borrows it.
  detail::Owned<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  detail::Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  Signature out;
  std::size_t size = 0;
  // The ID is set on the key context before the digest context starts, because it is part of Z,
  // which is hashed ahead of the message. A refused key has already been reported by MakeKey; the
  // zero signature is then returned.
  if (!key || EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) != 1) return out;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  // With a null output, EVP_DigestSign just reports the largest possible size. For a 256-bit curve
  // that is 72 bytes: two INTEGERs of up to 35 bytes each and a 2-byte header.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "OpenSSL SM2 sign failed";
    return out;
  }
  std::vector<std::uint8_t> der(size);
  // The second call signs and lowers size to the true DER length, often below 72. The parse below
  // therefore uses size and not der.size().
  if (EVP_DigestSign(md.get(), der.data(), &size, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "OpenSSL SM2 sign failed";
    return out;
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy. The r and s read below are
  // borrowed from sig, and FromBn copies them before sig is freed.
  const unsigned char* cursor = der.data();
  detail::Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
  if (!sig) return out;
  out.r = detail::FromBn(ECDSA_SIG_get0_r(sig.get()));
  out.s = detail::FromBn(ECDSA_SIG_get0_s(sig.get()));
  return out;
}

// A signature that does not match gives a plain false with no test failure, so a test may also
// expect false. A key that OpenSSL refuses is different: MakeKey records a failure as well.
inline bool VerifyMessage(const Bytes32& x, const Bytes32& y, std::span<const std::uint8_t> id,
                          std::span<const std::uint8_t> message, const Signature& signature) {
  detail::Owned<EVP_PKEY> key = detail::MakeKey(nullptr, x, y);
  if (!key) return false;
  // The key context outlives the digest context that borrows it.
  detail::Owned<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  detail::Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) != 1) return false;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  const std::vector<std::uint8_t> der = detail::SignatureToDer(signature);
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors, such as malformed DER. Comparing with 1 turns all of those into false; a plain
  // conversion to bool would take a negative value as success.
  return EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// SM2 encryption; the result in the C1, C3, C2 order of the card.
inline Ciphertext Encrypt(const Bytes32& x, const Bytes32& y, std::span<const std::uint8_t> plaintext) {
  detail::Owned<EVP_PKEY> key = detail::MakeKey(nullptr, x, y);
  Ciphertext out;
  if (!key) return out;
  detail::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t size = 0;
  // The first call computes an upper bound for the DER size without encrypting. The second writes
  // the ciphertext and sets size to the length used, which varies as C1 coordinates gain or lose a
  // byte in DER.
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plaintext.data(), plaintext.size()) != 1) {
    ADD_FAILURE() << "OpenSSL SM2 encrypt failed";
    return out;
  }
  std::vector<std::uint8_t> der(size);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &size, plaintext.data(), plaintext.size()) != 1) {
    ADD_FAILURE() << "OpenSSL SM2 encrypt failed";
    return out;
  }
  const unsigned char* cursor = der.data();
  // Parses the DER into a generic list of items instead of a dedicated SM2 structure. The count
  // and the type of each field are therefore checked by hand before the values are used.
  detail::Owned<ASN1_SEQUENCE_ANY> fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(size)));
  if (!fields || sk_ASN1_TYPE_num(fields.get()) != 4) {
    ADD_FAILURE() << "unexpected SM2 ciphertext structure";
    return out;
  }
  out.x = detail::IntegerValue(sk_ASN1_TYPE_value(fields.get(), 0));
  out.y = detail::IntegerValue(sk_ASN1_TYPE_value(fields.get(), 1));
  const std::vector<std::uint8_t> hash = detail::OctetsValue(sk_ASN1_TYPE_value(fields.get(), 2));
  // The length test keeps the copy inside the 32-byte array; any other length leaves hash at zero.
  if (hash.size() == 32) std::copy(hash.begin(), hash.end(), out.hash.begin());
  out.cipher = detail::OctetsValue(sk_ASN1_TYPE_value(fields.get(), 3));
  return out;
}

// SM2 decryption; nullopt when OpenSSL refuses the ciphertext.
inline std::optional<std::vector<std::uint8_t>> Decrypt(const KeyPair& pair, const Ciphertext& ciphertext) {
  // Refusal is an expected outcome for altered input, so it is returned as nullopt and not
  // recorded as a test failure. Only a key that cannot be built is reported, by MakeKey.
  detail::Owned<EVP_PKEY> key = detail::MakeKey(&pair.d, pair.x, pair.y);
  if (!key) return std::nullopt;
  const std::vector<std::uint8_t> der = detail::CiphertextToDer(ciphertext);
  detail::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t size = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der.data(), der.size()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain(size);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, der.data(), der.size()) != 1) return std::nullopt;
  // The size from the first call may exceed the plaintext length. The second call stores the real
  // length, and the vector is cut to it so that callers can compare whole vectors.
  plain.resize(size);
  return plain;
}

inline Bytes32 Sm3(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr) != 1) ADD_FAILURE() << "SM3";
  return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y), with the curve's published constants.
inline Bytes32 Sm2Z(const Bytes32& x, const Bytes32& y, std::span<const std::uint8_t> id) {
  // The four constants stand in the order in which Z hashes them, 32 big-endian bytes each, so
  // that one insert adds them all.
  static constexpr std::uint8_t kCurve[128] = {
      // a
      0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
      // b
      0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
      0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
      // xG
      0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
      0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
      // yG
      0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
      0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
  };
  std::vector<std::uint8_t> input;
  // ENTL is the ID length in bits as two big-endian bytes: the 16-byte default ID gives 128,
  // stored as 00 80. The field limits an ID to 8191 bytes, which is 65528 bits or FF F8; callers
  // must stay within that.
  const std::size_t bits = id.size() * 8;
  input.push_back(static_cast<std::uint8_t>(bits >> 8));
  input.push_back(static_cast<std::uint8_t>(bits));
  input.insert(input.end(), id.begin(), id.end());
  input.insert(input.end(), std::begin(kCurve), std::end(kCurve));
  input.insert(input.end(), x.begin(), x.end());
  input.insert(input.end(), y.begin(), y.end());
  return Sm3(input);
}

// SM3(Z || message): the digest an SM2 signature with an ID signs.
inline Bytes32 Sm3WithZ(const Bytes32& x, const Bytes32& y, std::span<const std::uint8_t> id,
                        std::span<const std::uint8_t> message) {
  // The fixed 32 bytes of Z come first and the message follows directly, with no length or
  // separator between them.
  const Bytes32 z = Sm2Z(x, y, id);
  std::vector<std::uint8_t> input(z.begin(), z.end());
  input.insert(input.end(), message.begin(), message.end());
  return Sm3(input);
}

// SM4 in ECB or CBC (the IV is read for CBC only), with PKCS#7 padding or none.
inline std::vector<std::uint8_t> Sm4(bool encrypt, bool cbc, bool padding, std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> in) {
  detail::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes: 5 bytes encrypt to 16, and 16 bytes encrypt to 32. One spare block
  // therefore covers the largest result.
  std::vector<std::uint8_t> out(in.size() + 16);
  int written = 0;
  int last = 0;
  // The steps depend on each other and stop at the first failure. Final writes behind the bytes
  // that Update produced, so it needs written. It fails for a partial block without padding and
  // for bad padding on decryption.
  if (EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                        cbc ? iv.data() : nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    ADD_FAILURE() << "OpenSSL SM4 refused the input";
    return {};
  }
  // When decrypting with padding, Update holds back the last block and Final returns it without
  // the padding, so the sum of both counts is the true length.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The last block of SM4-CBC over the data (padded first when asked): the card's CBC-MAC.
inline std::array<std::uint8_t, 16> Sm4CbcMac(std::span<const std::uint8_t, 16> key,
                                              std::span<const std::uint8_t, 16> iv,
                                              std::span<const std::uint8_t> data, bool padding) {
  // With padding, data of exactly 16 bytes encrypts to two blocks and the MAC is the second one.
  // Empty data without padding has no last block, and the MAC stays zero.
  const std::vector<std::uint8_t> cipher = Sm4(true, true, padding, key, iv, data);
  std::array<std::uint8_t, 16> mac{};
  if (cipher.size() >= 16) std::copy(cipher.end() - 16, cipher.end(), mac.begin());
  return mac;
}

inline std::vector<std::uint8_t> RandomBytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // A size of zero skips RAND_bytes and returns an empty vector. The size is passed as an int, so
  // it must fit in one.
  if (size != 0 && RAND_bytes(out.data(), static_cast<int>(size)) != 1) ADD_FAILURE() << "RAND_bytes";
  return out;
}

}  // namespace vkey::reference

#endif  // VKEY_TESTS_OPENSSL_REFERENCE_H
