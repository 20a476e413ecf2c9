// sm2.cpp - Z, DER signatures and DER ciphertexts through OpenSSL's encoders. No private-key
// arithmetic happens here: the token signs and decrypts.
#include "sm2.h"

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstring>
#include <memory>

namespace qvskf_provider {

// SM2Cipher ::= SEQUENCE { XCoordinate INTEGER, YCoordinate INTEGER, HASH OCTET STRING,
//                          CipherText OCTET STRING }
struct Sm2Cipher {
  // The four pointers belong to the struct: the ASN.1 template allocates them while decoding, and
  // Sm2Cipher_free releases them with it.
  BIGNUM* x;
  BIGNUM* y;
  ASN1_OCTET_STRING* hash;
  ASN1_OCTET_STRING* cipher;
};
DECLARE_ASN1_FUNCTIONS(Sm2Cipher)

ASN1_SEQUENCE(Sm2Cipher) =
    {
        ASN1_SIMPLE(Sm2Cipher, x, BIGNUM),
        ASN1_SIMPLE(Sm2Cipher, y, BIGNUM),
        ASN1_SIMPLE(Sm2Cipher, hash, ASN1_OCTET_STRING),
        ASN1_SIMPLE(Sm2Cipher, cipher, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Sm2Cipher)

        IMPLEMENT_ASN1_FUNCTIONS(Sm2Cipher)

            namespace {
  constexpr std::size_t kValueLength = 32;
  // The blob's r, s and coordinate fields are wider than 32 bytes; the value starts after this
  // many leading bytes.
  constexpr std::size_t kHighHalf = 32;
  constexpr std::size_t kMaxCipherLength = 32672;  // what the token decrypts at most

  // a, b, xG, yG of the SM2 curve, 32 bytes each, as Z takes them.
  struct CurveBytes {
    // Offsets 0, 32, 64 and 96 hold a, b, xG and yG, in the order they are hashed, so FeedZ can
    // feed the array in one update.
    std::array<std::uint8_t, 4 * kValueLength> bytes{};
    bool ok = false;
  };

  // Built on first use and kept for the life of the process, with C++ guarding the initialisation
  // across threads. A failure is kept too: ok stays false and FeedZ refuses from then on.
  const CurveBytes& Curve() {
    static const CurveBytes curve = [] {
      CurveBytes c;
      EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
      BN_CTX* bn = BN_CTX_new();
      BIGNUM* a = BN_new();
      BIGNUM* b = BN_new();
      BIGNUM* x = BN_new();
      BIGNUM* y = BN_new();
      // The chain stops at the first failure, so no later call sees a null pointer. BN_bn2binpad
      // pads with leading zeros to 32 bytes and returns -1 if the number does not fit, which also
      // fails the comparison.
      c.ok = group != nullptr && bn != nullptr && a != nullptr && b != nullptr && x != nullptr && y != nullptr &&
             EC_GROUP_get_curve(group, nullptr, a, b, bn) == 1 &&
             EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, bn) == 1 &&
             BN_bn2binpad(a, c.bytes.data(), kValueLength) == kValueLength &&
             BN_bn2binpad(b, c.bytes.data() + kValueLength, kValueLength) == kValueLength &&
             BN_bn2binpad(x, c.bytes.data() + 2 * kValueLength, kValueLength) == kValueLength &&
             BN_bn2binpad(y, c.bytes.data() + 3 * kValueLength, kValueLength) == kValueLength;
      BN_free(a);
      BN_free(b);
      BN_free(x);
      BN_free(y);
      BN_CTX_free(bn);
      EC_GROUP_free(group);
      return c;
    }();
    return curve;
  }

  // Writes n big-endian and right-aligned in 32 bytes: 5 becomes 31 zero bytes and then 05.
  // Negative numbers are refused because BN_bn2binpad would write only their magnitude.
  bool Put32(const BIGNUM* n, std::uint8_t* out) {
    return n != nullptr && !BN_is_negative(n) && BN_num_bytes(n) <= static_cast<int>(kValueLength) &&
           BN_bn2binpad(n, out, kValueLength) == static_cast<int>(kValueLength);
  }

}  // namespace

bool FeedZ(EVP_MD_CTX* md, const EVP_MD* sm3, std::span<const std::uint8_t> id, const std::uint8_t point[65]) {
  const CurveBytes& curve = Curve();
  // 8191 bytes are 65528 bits, which fits in 16 bits; 8192 bytes would be 65536 and wrap to 0.
  if (!curve.ok || id.size() >= 8192) return false;  // ENTL is the ID's length in bits, in 16 bits
  const unsigned bits = static_cast<unsigned>(id.size() * 8);
  // Big-endian: a 16-byte ID has 128 bits and gives 00 80.
  const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits & 0xFF)};
  std::uint8_t z[kDigestLength];
  unsigned z_length = 0;
  EVP_MD_CTX* zctx = EVP_MD_CTX_new();
  // Z needs a context of its own because md is already collecting e. md is touched only by the
  // last call, so a failure while computing Z leaves it as it was. point + 1 skips the format byte
  // in front of the two 32-byte coordinates.
  const bool ok = zctx != nullptr && EVP_DigestInit_ex2(zctx, sm3, nullptr) == 1 &&
                  EVP_DigestUpdate(zctx, entl, sizeof entl) == 1 &&
                  (id.empty() || EVP_DigestUpdate(zctx, id.data(), id.size()) == 1) &&
                  EVP_DigestUpdate(zctx, curve.bytes.data(), curve.bytes.size()) == 1 &&
                  EVP_DigestUpdate(zctx, point + 1, 2 * kValueLength) == 1 &&
                  EVP_DigestFinal_ex(zctx, z, &z_length) == 1 && z_length == kDigestLength &&
                  EVP_DigestUpdate(md, z, sizeof z) == 1;
  EVP_MD_CTX_free(zctx);
  return ok;
}

std::vector<std::uint8_t> EncodeSignature(const ECCSIGNATUREBLOB& blob) {
  std::vector<std::uint8_t> out;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Only the 32 bytes after the leading half are read. DER drops leading zeros, so the encoded
  // length varies with the values.
  BIGNUM* r = BN_bin2bn(blob.r + kHighHalf, kValueLength, nullptr);
  BIGNUM* s = BN_bin2bn(blob.s + kHighHalf, kValueLength, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they are ours to free, and
  // clearing them afterwards keeps the BN_free calls below from freeing them a second time.
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig
    unsigned char* der = nullptr;
    // With a null der pointer the encoder allocates the buffer itself, so it has to be released
    // with OPENSSL_free after the copy.
    const int length = i2d_ECDSA_SIG(sig, &der);
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

std::vector<std::uint8_t> DecodeCiphertext(std::span<const std::uint8_t> der) {
  std::vector<std::uint8_t> out;
  // A coarse bound of 65344 bytes before any parsing, which also keeps the size well inside a
  // long; the exact limit on the cipher bytes is checked after decoding.
  if (der.empty() || der.size() > 2 * kMaxCipherLength) return out;
  const unsigned char* p = der.data();
  Sm2Cipher* c = d2i_Sm2Cipher(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) return out;
  const int cipher_length = ASN1_STRING_length(c->cipher);
  // d2i moves p past what it consumed, so p at the end means no bytes trail the SEQUENCE.
  if (p == der.data() + der.size() && ASN1_STRING_length(c->hash) == static_cast<int>(kDigestLength) &&
      cipher_length > 0 && static_cast<std::size_t>(cipher_length) <= kMaxCipherLength) {
    // The blob's size already counts one cipher byte, hence the - 1: 16 cipher bytes need sizeof +
    // 15. The zero fill also sets the leading halves of both coordinates, which Put32 does not
    // write.
    out.assign(sizeof(ECCCIPHERBLOB) - 1 + static_cast<std::size_t>(cipher_length), 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
    if (Put32(c->x, blob->XCoordinate + kHighHalf) && Put32(c->y, blob->YCoordinate + kHighHalf)) {
      std::memcpy(blob->HASH, ASN1_STRING_get0_data(c->hash), kDigestLength);
      blob->CipherLen = static_cast<ULONG>(cipher_length);
      std::memcpy(blob->Cipher, ASN1_STRING_get0_data(c->cipher), static_cast<std::size_t>(cipher_length));
    } else {
      // A coordinate that does not fit must not leave a half-filled blob, since callers recognise
      // failure by an empty vector.
      out.clear();
    }
  }
  Sm2Cipher_free(c);
  return out;
}

std::span<const std::uint8_t> Sm2WithSm3AlgorithmId() {
  // SEQUENCE { OBJECT IDENTIFIER 1.2.156.10197.1.501 }
  static constexpr std::uint8_t kAlgorithmId[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x81,
                                                  0x1C, 0xCF, 0x55, 0x01, 0x83, 0x75};
  // The array is static, so the returned span stays valid after the call.
  return kAlgorithmId;
}

}  // namespace qvskf_provider
