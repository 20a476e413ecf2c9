// SM2 on real virtual keys through the shipped library, every result checked by OpenSSL:
// signatures over a digest with Z, encryption both ways, an enveloped exchange pair, session keys
// wrapped with SM2, and a key agreement between two keys.
#include "e2e_ecc_fixture.h"

namespace e2e {
namespace {

// Checks the card's SM2 work against OpenSSL as an independent second implementation. SM2
// signatures and ciphertexts are randomised, so the tests do not compare them byte for byte: one
// side signs or encrypts and the other verifies or decrypts. Digests and SM4-ECB output are
// deterministic and are compared directly. Both sides must use this same signer ID, because it is
// hashed into Z ahead of the message. Tests that need an exchange pair first generate a signing
// pair, under which the exchange pair is enveloped.
constexpr char kId[] = "1234567812345678";

// Gives every test its own key with the application open, the PIN verified and an empty container,
// so no test depends on key pairs left by another.
class EccTest : public VkeyTest {
 protected:
  void SetUp() override {
    VkeyTest::SetUp();
    REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair", "SKF_ECCSignData",
                    "SKF_ECCExportSessionKey", "SKF_DigestInit", "SKF_SetSymmKey", "SKF_Encrypt");
    device_ = Connect(AddKey("ecc"));
    // A fatal failure here leaves SetUp, and GoogleTest then does not run the test body, so the
    // tests can use the handles unchecked.
    ASSERT_NE(device_, nullptr);
    app_ = OpenApplication(device_);
    ASSERT_NE(app_, nullptr);
    // Set records its own failures without stopping; this assertion turns a missing container into
    // a fatal one.
    ASSERT_TRUE(key_.Set(device_, app_, "ecc-container"));
  }

  // SM3(Z(key, kId) || message), on the card.
  std::array<std::uint8_t, 32> CardDigest(ECCPUBLICKEYBLOB& key, const std::string& message) {
    HANDLE hash = nullptr;
    // Copied into a string because the library takes a pointer to non-const bytes; the message
    // below is copied for the same reason.
    std::string id = kId;
    std::array<std::uint8_t, 32> digest{};
    // Passing the public key and the ID at this point is what makes the card start the hash with
    // Z; the later call supplies the message alone. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(CALL(SKF_DigestInit)(device_, SGD_SM3, &key, reinterpret_cast<BYTE*>(id.data()),
                                   static_cast<ULONG>(id.size()), &hash),
              SAR_OK);
    std::string data = message;
    // Holds the buffer's capacity going in and the digest's length coming out.
    ULONG size = static_cast<ULONG>(digest.size());
    EXPECT_EQ(CALL(SKF_Digest)(hash, reinterpret_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                               digest.data(), &size),
              SAR_OK);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(CALL(SKF_CloseHandle)(hash), SAR_OK);
    return digest;
  }

  // SM4-ECB of whole blocks with a session key, on the card.
  std::vector<std::uint8_t> CardEncrypt(HANDLE key, std::vector<std::uint8_t> plain) {
    // The zeroed parameters ask for no padding and ECB needs no IV, so the input must be whole
    // 16-byte blocks and the output has the same length.
    BLOCKCIPHERPARAM param{};
    EXPECT_EQ(CALL(SKF_EncryptInit)(key, param), SAR_OK);
    std::vector<std::uint8_t> out(plain.size());
    ULONG size = static_cast<ULONG>(out.size());
    EXPECT_EQ(CALL(SKF_Encrypt)(key, plain.data(), static_cast<ULONG>(plain.size()), out.data(), &size), SAR_OK);
    // Trims to the length the card reported, so a short result fails the caller's comparison
    // instead of being hidden by trailing zeros.
    out.resize(size);
    return out;
  }

  DEVHANDLE device_ = nullptr;
  HAPPLICATION app_ = nullptr;
  ContainerKey key_;
};

TEST_F(EccTest, ContainerSignatureOverDigestWithZVerifiesInOpenSsl) {
  ECCPUBLICKEYBLOB signing = key_.GenerateSigningPair();
  const std::string message = "a message signed on the key";
  std::array<std::uint8_t, 32> digest = CardDigest(signing, message);
  // Checking the digest first separates a wrong Z or hash from a wrong signature in the steps that
  // follow.
  EXPECT_EQ(digest, ref::Sm3WithZ(BlobX(signing), BlobY(signing), ref::AsBytes(kId), ref::AsBytes(message)));

  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(CALL(SKF_ECCSignData)(key_.container(), digest.data(), 32, &signature), SAR_OK);
  // OpenSSL gets the ID and the message, not the card's digest, and so works out Z and the hash
  // for itself.
  EXPECT_TRUE(ref::VerifyMessage(BlobX(signing), BlobY(signing), ref::AsBytes(kId), ref::AsBytes(message),
                                 SignatureOf(signature)));
  EXPECT_FALSE(ref::VerifyMessage(BlobX(signing), BlobY(signing), ref::AsBytes(kId), ref::AsBytes("another"),
                                  SignatureOf(signature)));
  EXPECT_EQ(CALL(SKF_ECCVerify)(device_, &signing, digest.data(), 32, &signature), SAR_OK);
  // One added full stop gives a different digest, which both verify calls must refuse with the
  // same signature.
  std::array<std::uint8_t, 32> changed = CardDigest(signing, message + ".");
  EXPECT_NE(CALL(SKF_ECCVerify)(device_, &signing, changed.data(), 32, &signature), SAR_OK);
  EXPECT_NE(CALL(SKF_ExtECCVerify)(device_, &signing, changed.data(), 32, &signature), SAR_OK);
}

TEST_F(EccTest, ExternalKeySignatureVerifiesInOpenSslAndOnTheKey) {
  const ref::KeyPair pair = ref::GenerateKeyPair();
  ECCPUBLICKEYBLOB public_blob = PublicBlob(pair.x, pair.y);
  ECCPRIVATEKEYBLOB private_blob = PrivateBlob(pair.d);
  const std::string message = "signed with a key from outside";
  // Z depends on the signer's public key, so the digest is made with the outside key and not with
  // the container's.
  std::array<std::uint8_t, 32> digest = CardDigest(public_blob, message);
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(CALL(SKF_ExtECCSign)(device_, &private_blob, digest.data(), 32, &signature), SAR_OK);
  EXPECT_TRUE(ref::VerifyMessage(pair.x, pair.y, ref::AsBytes(kId), ref::AsBytes(message), SignatureOf(signature)));
  EXPECT_EQ(CALL(SKF_ExtECCVerify)(device_, &public_blob, digest.data(), 32, &signature), SAR_OK);
  std::array<std::uint8_t, 32> changed = CardDigest(public_blob, "signed with a key from outside!");
  EXPECT_NE(CALL(SKF_ECCVerify)(device_, &public_blob, changed.data(), 32, &signature), SAR_OK);

  // OpenSSL's own signature of the message verifies on the key.
  const ref::Signature theirs = ref::SignMessage(pair, ref::AsBytes(kId), ref::AsBytes(message));
  ECCSIGNATUREBLOB their_blob{};
  // The blob fields are 64 bytes wide and hold 32-byte values right-aligned; the first 32 bytes
  // stay zero.
  std::copy(theirs.r.begin(), theirs.r.end(), their_blob.r + kHighHalf);
  std::copy(theirs.s.begin(), theirs.s.end(), their_blob.s + kHighHalf);
  EXPECT_EQ(CALL(SKF_ECCVerify)(device_, &public_blob, digest.data(), 32, &their_blob), SAR_OK);
}

TEST_F(EccTest, EncryptionBothWaysWithOpenSsl) {
  const ref::KeyPair pair = ref::GenerateKeyPair();
  ECCPUBLICKEYBLOB public_blob = PublicBlob(pair.x, pair.y);
  ECCPRIVATEKEYBLOB private_blob = PrivateBlob(pair.d);
  // The sizes cover a single byte, exactly one 32-byte SM3 output of key stream, a length that
  // ends in a partial one (1000 = 31 * 32 + 8), and a large message. With the 96 bytes of x, y and
  // hash, 32672 comes to 32768, the 0x8000 that the device test expects as MaxBufferSize.
  for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{1000}, std::size_t{32672}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plain = ref::RandomBytes(size);
    CipherBlob on_key(size);
    ASSERT_EQ(CALL(SKF_ExtECCEncrypt)(device_, &public_blob, plain.data(), static_cast<ULONG>(size), on_key.get()),
              SAR_OK);
    // Decrypt returns an optional, so a ciphertext that OpenSSL rejects also fails this
    // comparison.
    EXPECT_EQ(ref::Decrypt(pair, on_key.Reference()), plain);

    CipherBlob from_openssl(ref::Encrypt(pair.x, pair.y, plain));
    std::vector<std::uint8_t> out(size);
    ULONG out_size = static_cast<ULONG>(out.size());
    ASSERT_EQ(CALL(SKF_ExtECCDecrypt)(device_, &private_blob, from_openssl.get(), out.data(), &out_size), SAR_OK);
    EXPECT_EQ(out_size, size);
    EXPECT_EQ(out, plain);
  }
}

TEST_F(EccTest, EnvelopedExchangePairImportsExportsAndDecrypts) {
  // The signing pair has to exist first: the envelope's SM4 key is encrypted under its public
  // half, and the card needs the private half to open it.
  const ECCPUBLICKEYBLOB signing = key_.GenerateSigningPair();
  const ref::KeyPair exchange = key_.ImportExchangePair(signing);

  // TRUE selects the signing key and FALSE the exchange key.
  for (BOOL sign_flag : {TRUE, FALSE}) {
    SCOPED_TRACE(sign_flag);
    ECCPUBLICKEYBLOB exported{};
    ULONG size = sizeof exported;
    ASSERT_EQ(CALL(SKF_ExportPublicKey)(key_.container(), sign_flag, reinterpret_cast<BYTE*>(&exported), &size),
              SAR_OK);
    if (sign_flag) {
      // Both blobs come from the card, so the whole structure is compared, including the bit
      // length and the unused halves of the fields.
      EXPECT_EQ(std::memcmp(&exported, &signing, sizeof exported), 0);
    } else {
      EXPECT_EQ(BlobX(exported), exchange.x);
      EXPECT_EQ(BlobY(exported), exchange.y);
    }
  }

  // 77 bytes is not a multiple of the 32-byte key stream step (2 * 32 + 13), so the last step is
  // used only in part.
  std::vector<std::uint8_t> plain = ref::RandomBytes(77);
  CipherBlob ciphertext(ref::Encrypt(exchange.x, exchange.y, plain));
  std::vector<std::uint8_t> out(plain.size());
  ULONG out_size = static_cast<ULONG>(out.size());
  // Key selector 1 names the exchange key.
  ASSERT_EQ(CALL(SKF_ECCPrvKeyDecrypt)(key_.container(), 1, ciphertext.get(), out.data(), &out_size), SAR_OK);
  EXPECT_EQ(out, plain);
  // The call above used this variable for its result, so the capacity is set again before the next
  // one.
  out_size = static_cast<ULONG>(out.size());
  EXPECT_NE(CALL(SKF_ECCPrvKeyDecrypt)(key_.container(), 0, ciphertext.get(), out.data(), &out_size), SAR_OK)
      << "the signing key is another key";
}

TEST_F(EccTest, SessionKeysWrappedWithSm2AreTheKeysTheCardUses) {
  const ECCPUBLICKEYBLOB signing = key_.GenerateSigningPair();
  const ref::KeyPair exchange = key_.ImportExchangePair(signing);
  const std::vector<std::uint8_t> plain = ref::RandomBytes(64);

  // Exported under an outside public key: OpenSSL unwraps the key the card then encrypts with.
  const ref::KeyPair recipient = ref::GenerateKeyPair();
  ECCPUBLICKEYBLOB recipient_blob = PublicBlob(recipient.x, recipient.y);
  // Room for the 16 bytes of an SM4 key; SM2 ciphertext is as long as its plaintext, with the
  // point and the hash held in fields of their own.
  CipherBlob wrapped(16);
  HANDLE exported = nullptr;
  ASSERT_EQ(CALL(SKF_ECCExportSessionKey)(key_.container(), SGD_SM4_ECB, &recipient_blob, wrapped.get(), &exported),
            SAR_OK);
  // The session key reaches the test only in wrapped form, so unwrapping it with the recipient's
  // private key is how OpenSSL gets a copy to compare with the handle.
  const auto key = ref::Decrypt(recipient, wrapped.Reference());
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 16u);
  std::span<const std::uint8_t, 16> k(key->data(), 16);
  EXPECT_EQ(CardEncrypt(exported, plain), ref::Sm4(true, false, false, k, k, plain));
  EXPECT_EQ(CALL(SKF_CloseHandle)(exported), SAR_OK);

  // Wrapped by OpenSSL for the container's exchange key: the card encrypts with it.
  const std::vector<std::uint8_t> chosen = ref::RandomBytes(16);
  CipherBlob for_card(ref::Encrypt(exchange.x, exchange.y, chosen));
  HANDLE imported = nullptr;
  // The length is that of the structure plus 15: it already contains one cipher byte, and the
  // wrapped key has 16.
  ASSERT_EQ(CALL(SKF_ImportSessionKey)(key_.container(), SGD_SM4_ECB, reinterpret_cast<BYTE*>(for_card.get()),
                                       sizeof(ECCCIPHERBLOB) + 15, &imported),
            SAR_OK);
  std::span<const std::uint8_t, 16> c(chosen.data(), 16);
  EXPECT_EQ(CardEncrypt(imported, plain), ref::Sm4(true, false, false, c, c, plain));
  EXPECT_EQ(CALL(SKF_CloseHandle)(imported), SAR_OK);
}

// Two keys agree on a session key with the three agreement exports; data encrypted on one
// decrypts on the other.
TEST_F(EccTest, TwoKeysAgreeOnASessionKey) {
  REQUIRE_EXPORTS("SKF_GenerateAgreementDataWithECC", "SKF_GenerateAgreementDataAndKeyWithECC",
                  "SKF_GenerateKeyWithECC", "SKF_Decrypt");
  // The fixture's key plays the initiator; this second key process is the responder, with its own
  // container and PIN state.
  DEVHANDLE other_device = Connect(AddKey("ecc-responder"));
  ASSERT_NE(other_device, nullptr);
  HAPPLICATION other_app = OpenApplication(other_device);
  ASSERT_NE(other_app, nullptr);
  ContainerKey responder;
  ASSERT_TRUE(responder.Set(other_device, other_app, "responder"));

  const ref::KeyPair initiator_exchange = key_.ImportExchangePair(key_.GenerateSigningPair());
  const ref::KeyPair responder_exchange = responder.ImportExchangePair(responder.GenerateSigningPair());
  ECCPUBLICKEYBLOB initiator_public = PublicBlob(initiator_exchange.x, initiator_exchange.y);
  ECCPUBLICKEYBLOB responder_public = PublicBlob(responder_exchange.x, responder_exchange.y);
  // The two IDs differ in content and length (9 and 21 bytes), so mixing them up on one side would
  // give that side another key.
  std::string initiator_id = "initiator";
  std::string responder_id = "responder@example.org";

  ECCPUBLICKEYBLOB initiator_temporary{};
  HANDLE agreement = nullptr;
  // First step: the initiator produces a temporary public key for the peer and an agreement
  // handle, which the last step needs to finish.
  ASSERT_EQ(CALL(SKF_GenerateAgreementDataWithECC)(key_.container(), SGD_SM4_ECB, &initiator_temporary,
                                                   reinterpret_cast<BYTE*>(initiator_id.data()),
                                                   static_cast<ULONG>(initiator_id.size()), &agreement),
            SAR_OK);
  ECCPUBLICKEYBLOB responder_temporary{};
  HANDLE responder_key = nullptr;
  // Second step: the responder now has both of the initiator's public keys, so it derives its
  // session key in this one call and also returns its own temporary public key.
  ASSERT_EQ(CALL(SKF_GenerateAgreementDataAndKeyWithECC)(
                responder.container(), SGD_SM4_ECB, &initiator_public, &initiator_temporary, &responder_temporary,
                reinterpret_cast<BYTE*>(responder_id.data()), static_cast<ULONG>(responder_id.size()),
                reinterpret_cast<BYTE*>(initiator_id.data()), static_cast<ULONG>(initiator_id.size()),
                &responder_key),
            SAR_OK);
  HANDLE initiator_key = nullptr;
  // Last step: the initiator continues from the agreement handle, not the container, adding the
  // responder's two public keys and ID.
  ASSERT_EQ(CALL(SKF_GenerateKeyWithECC)(agreement, &responder_public, &responder_temporary,
                                         reinterpret_cast<BYTE*>(responder_id.data()),
                                         static_cast<ULONG>(responder_id.size()), &initiator_key),
            SAR_OK);

  std::vector<std::uint8_t> plain = ref::RandomBytes(48);
  std::vector<std::uint8_t> cipher = CardEncrypt(initiator_key, plain);
  ASSERT_EQ(cipher.size(), plain.size());
  BLOCKCIPHERPARAM param{};
  // Neither session key is ever seen in the clear, so decrypting on the second key what the first
  // encrypted is the proof that they are equal.
  ASSERT_EQ(CALL(SKF_DecryptInit)(responder_key, param), SAR_OK);
  std::vector<std::uint8_t> back(cipher.size());
  ULONG size = static_cast<ULONG>(back.size());
  ASSERT_EQ(CALL(SKF_Decrypt)(responder_key, cipher.data(), static_cast<ULONG>(cipher.size()), back.data(), &size),
            SAR_OK);
  EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace e2e
