// The SM2 commands of the card, command by command, with every result checked by OpenSSL.
#include <gtest/gtest.h>

#include "card/status_words.h"
#include "card_fixture.h"

namespace vkey::test {
namespace {

using card::Response;
namespace ref = reference;

constexpr std::uint8_t kGenerateKeyPair = 0x70;
constexpr std::uint8_t kImportKeyPair = 0x72;
constexpr std::uint8_t kSignWithContainerKey = 0x74;
constexpr std::uint8_t kVerify = 0x76;
constexpr std::uint8_t kExportSessionKey = 0x78;
constexpr std::uint8_t kExternalEncrypt = 0x7A;
constexpr std::uint8_t kExternalDecrypt = 0x7C;
constexpr std::uint8_t kSignWithExternalKey = 0x7E;
constexpr std::uint8_t kGenerateAgreementData = 0x82;
constexpr std::uint8_t kGenerateAgreementDataAndKey = 0x84;
constexpr std::uint8_t kGenerateAgreementKey = 0x86;
constexpr std::uint8_t kExportPublicKey = 0x88;
constexpr std::uint8_t kPrivateKeyDecrypt = 0xE4;
constexpr std::uint8_t kEncryptInit = 0xA4;
constexpr std::uint8_t kEncrypt = 0xA6;
// P1 of the export and private-key decrypt commands: which of the container's two pairs to use.
constexpr std::uint8_t kSignKey = 0x00;
constexpr std::uint8_t kExchangeKey = 0x01;
constexpr std::uint32_t kSm4Ecb = 0x00000401;

class EccCard : public ::testing::Test, public CardFixture {
 protected:
  // Generates the container's signing pair; its public key.
  std::pair<Bytes32, Bytes32> GenerateSigningPair() {
    // The answer is X then Y, 64 bytes with no bit length in front, unlike the 68 bytes of the
    // export command. Needs the container open and the user PIN verified; a second call replaces
    // the pair.
    const Response r = Send(kGenerateKeyPair, Scope().U32(256));
    EXPECT_EQ(Sw(r.sw), "9000");
    EXPECT_EQ(r.data.size(), 64u);
    return {At32(r.data, 0), At32(r.data, 32)};
  }

  // An exchange pair enveloped for the container: the SM4 key under the signing public key, the
  // private key under the SM4 key in ECB. Returns the import command's data.
  Data Envelope(const ref::KeyPair& exchange, const Bytes32& sign_x, const Bytes32& sign_y,
                std::uint32_t symm_alg = kSm4Ecb) {
    // symm_alg changes only the field that is sent. The private key is encrypted with SM4 whatever
    // it says, so a test can name another algorithm without having to implement it.
    const std::vector<std::uint8_t> wrap_key = ref::RandomBytes(16);
    // The private key is two whole 16-byte blocks, so without padding its encryption is again 32
    // bytes, the length written into the command below.
    const std::vector<std::uint8_t> encrypted_d =
        ref::Sm4(true, false, false, std::span<const std::uint8_t, 16>(wrap_key.data(), 16),
                 std::span<const std::uint8_t, 16>(wrap_key.data(), 16), exchange.d);
    const ref::Ciphertext wrapped = ref::Encrypt(sign_x, sign_y, wrap_key);
    return Scope()
        .U32(0x00020400)
        .U32(symm_alg)
        .U32(256)
        .Raw(wrapped.x)
        .Raw(wrapped.y)
        .Raw(wrapped.hash)
        .U32(static_cast<std::uint32_t>(wrapped.cipher.size()))
        .Raw(wrapped.cipher)
        .U32(256)
        .Raw(exchange.x)
        .Raw(exchange.y)
        .U32(32)
        .Raw(encrypted_d);
  }

  // The signing pair has to come first, because the envelope is encrypted to its public key. The
  // returned pair includes the private key, so a test can check the card's answers against it.
  ref::KeyPair ImportExchangePair() {
    const auto [x, y] = GenerateSigningPair();
    const ref::KeyPair exchange = ref::GenerateKeyPair();
    EXPECT_EQ(Sw(Send(kImportKeyPair, Envelope(exchange, x, y)).sw), "9000");
    return exchange;
  }
};

// Ciphertext fields as the decrypt commands take them.
Data CiphertextData(const ref::Ciphertext& c, bool with_length) {
  // The order is C1 (x, y), C3 (the hash), C2. The external decrypt command takes a U32 length
  // before C2; the container's decrypt command takes whatever follows the hash as C2, so it gets
  // none.
  Data d;
  d.Raw(c.x).Raw(c.y).Raw(c.hash);
  if (with_length) d.U32(static_cast<std::uint32_t>(c.cipher.size()));
  return d.Raw(c.cipher);
}

TEST_F(EccCard, ContainerKeyCommandsNeedOpenContainerAndUserPin) {
  struct Case {
    const char* name;
    std::uint8_t ins;
    std::uint8_t p1;
    Data data;
    bool needs_pin;
  };
  std::vector<std::uint8_t> digest(32, 0x11);
  // This is no real ciphertext, and it need not be: the command must be refused for the closed
  // container or the PIN before its contents matter.
  const ref::Ciphertext dummy{Bytes32{}, Bytes32{}, Bytes32{}, {1, 2, 3}};
  const Case cases[] = {
      {"generate key pair", kGenerateKeyPair, 0, Scope().U32(256), true},
      {"sign with container key", kSignWithContainerKey, 2, Scope().Raw(digest), true},
      {"private-key decrypt", kPrivateKeyDecrypt, kExchangeKey, Scope().Raw(CiphertextData(dummy, false)), true},
      {"export public key", kExportPublicKey, kSignKey, Scope(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first round not even the application is open; in later rounds the application is open
    // and only the container is closed. Both must give the same answer.
    EXPECT_EQ(Sw(Send(c.ins, c.data, c.p1).sw), "6a88") << "no container open";
    OpenContainer(false);
    const std::uint16_t sw = Send(c.ins, c.data, c.p1).sw;
    if (c.needs_pin) {
      EXPECT_EQ(Sw(sw), "6982");
    } else {
      // The container has no pair, so the export is not expected to succeed here; what counts is
      // that the PIN is not the reason it is refused.
      EXPECT_NE(Sw(sw), "6982");
    }
    // The next case starts by expecting a closed container.
    CloseContainer();
  }
}

TEST_F(EccCard, SigningPairSignsDigestsThatOpenSslVerifies) {
  OpenContainer();
  EXPECT_EQ(Sw(Send(kExportPublicKey, Scope(), kSignKey).sw), "6a88") << "no pair yet";
  const auto [x, y] = GenerateSigningPair();

  const Response exported = Send(kExportPublicKey, Scope(), kSignKey);
  ASSERT_EQ(Sw(exported.sw), "9000");
  ASSERT_EQ(exported.data.size(), 68u);
  // The answer is a 4-byte bit length, X at 4 and Y at 36, 4 + 32 + 32 = 68 bytes in all.
  EXPECT_EQ(BigEndian(exported.data, 0, 4), 256u);
  EXPECT_EQ(At32(exported.data, 4), x);
  EXPECT_EQ(At32(exported.data, 36), y);

  const std::span<const std::uint8_t> id = ref::AsBytes(ref::kDefaultId);
  const std::span<const std::uint8_t> message = ref::AsBytes("signed on the card");
  // The card signs a finished digest, so Z, the hash that binds the signer's ID and public key,
  // has to be mixed in here. VerifyMessage works from the message itself and must be given the
  // same ID and key, or the digests differ.
  const Bytes32 e = ref::Sm3WithZ(x, y, id, message);
  const Response signed_answer = Send(kSignWithContainerKey, Scope().Raw(e), 0x02);
  ASSERT_EQ(Sw(signed_answer.sw), "9000");
  ASSERT_EQ(signed_answer.data.size(), 68u);
  // The container signature has r at 4 and s at 36, after a 4-byte field; the signature made with
  // an external key has no such field and starts with r at 0.
  const ref::Signature signature{At32(signed_answer.data, 4), At32(signed_answer.data, 36)};
  EXPECT_TRUE(ref::VerifyMessage(x, y, id, message, signature));

  // The card's verify: the right digest passes, a changed one does not.
  EXPECT_EQ(Sw(Send(kVerify, Data().PublicKey(x, y).U32(32).Raw(e).Raw(signature.r).Raw(signature.s)).sw), "9000");
  Bytes32 other = e;
  other[0] ^= 1;
  EXPECT_EQ(Sw(Send(kVerify, Data().PublicKey(x, y).U32(32).Raw(other).Raw(signature.r).Raw(signature.s)).sw),
            "6a80");
}

TEST_F(EccCard, ExternalKeyOperationsNeedNothingAndMatchOpenSsl) {
  // No application open at all.
  const ref::KeyPair pair = ref::GenerateKeyPair();
  const std::span<const std::uint8_t> id = ref::AsBytes(ref::kDefaultId);
  const std::span<const std::uint8_t> message = ref::AsBytes("external");
  const Bytes32 e = ref::Sm3WithZ(pair.x, pair.y, id, message);

  // The private key travels in the command itself, which is why no application, container or PIN
  // is involved.
  const Response signed_answer = Send(kSignWithExternalKey, Data().U32(256).Raw(pair.d).U32(32).Raw(e));
  ASSERT_EQ(Sw(signed_answer.sw), "9000");
  ASSERT_EQ(signed_answer.data.size(), 64u);
  EXPECT_TRUE(ref::VerifyMessage(pair.x, pair.y, id, message, {At32(signed_answer.data, 0), At32(signed_answer.data, 32)}));

  // The other direction: OpenSSL signs and the card verifies, so a mistake shared by the card's
  // own sign and verify would show.
  const ref::Signature theirs = ref::SignMessage(pair, id, message);
  EXPECT_EQ(Sw(Send(kVerify, Data().PublicKey(pair.x, pair.y).U32(32).Raw(e).Raw(theirs.r).Raw(theirs.s)).sw), "9000");

  const std::vector<std::uint8_t> plain = ref::RandomBytes(100);
  const Response encrypted =
      Send(kExternalEncrypt, Data().PublicKey(pair.x, pair.y).U32(static_cast<std::uint32_t>(plain.size())).Raw(plain));
  ASSERT_EQ(Sw(encrypted.sw), "9000");
  // For 100 bytes of plaintext this is 204: a 4-byte field, then x at 4, y at 36 and the hash at
  // 68, the length of C2 at 100, and C2 itself from 104. C2 is as long as the plaintext.
  ASSERT_EQ(encrypted.data.size(), 4 + 96 + 4 + plain.size());
  ASSERT_EQ(BigEndian(encrypted.data, 100, 4), plain.size());
  ref::Ciphertext c{At32(encrypted.data, 4), At32(encrypted.data, 36), At32(encrypted.data, 68),
                    {encrypted.data.begin() + 104, encrypted.data.end()}};
  EXPECT_EQ(ref::Decrypt(pair, c), plain);

  const ref::Ciphertext openssl = ref::Encrypt(pair.x, pair.y, plain);
  const Response decrypted = Send(kExternalDecrypt, Data().U32(256).Raw(pair.d).Raw(CiphertextData(openssl, true)));
  ASSERT_EQ(Sw(decrypted.sw), "9000");
  EXPECT_EQ(BigEndian(decrypted.data, 0, 4), plain.size());
  EXPECT_EQ(std::vector<std::uint8_t>(decrypted.data.begin() + 4, decrypted.data.end()), plain);

  ref::Ciphertext altered = openssl;
  // One changed bit in C2 changes one bit of the recovered plaintext, so the hash in C3 no longer
  // matches and the card must refuse instead of answering with altered data.
  altered.cipher[3] ^= 0x10;
  EXPECT_EQ(Sw(Send(kExternalDecrypt, Data().U32(256).Raw(pair.d).Raw(CiphertextData(altered, true))).sw), "6a80");
}

// The card keeps its key objects between commands; every command must still use the pair the
// image holds now, and the public key the command names.
TEST_F(EccCard, KeptKeyObjectsFollowTheStoredPairAndTheNamedKey) {
  OpenContainer();
  const std::span<const std::uint8_t> id = ref::AsBytes(ref::kDefaultId);
  const std::span<const std::uint8_t> message = ref::AsBytes("kept keys");
  const std::vector<std::uint8_t> plain = ref::RandomBytes(24);
  // The public key is a parameter because it enters the digest through Z. P1 stays 0 here, while
  // the signing test above sends 02; the digest is signed as given under both.
  auto sign = [&](const Bytes32& x, const Bytes32& y) {
    const Response r = Send(kSignWithContainerKey, Scope().Raw(ref::Sm3WithZ(x, y, id, message)));
    EXPECT_EQ(Sw(r.sw), "9000");
    return ref::Signature{At32(r.data, 4), At32(r.data, 36)};
  };
  // The signing pair is used to decrypt here, so the same private key is exercised by two
  // different commands.
  auto decrypt = [&](const ref::Ciphertext& c) {
    return Send(kPrivateKeyDecrypt, Scope().Raw(CiphertextData(c, false)), kSignKey);
  };

  const auto [x1, y1] = GenerateSigningPair();
  EXPECT_TRUE(ref::VerifyMessage(x1, y1, id, message, sign(x1, y1)));
  const ref::Ciphertext for_first = ref::Encrypt(x1, y1, plain);
  // Signing and decrypting with the first pair gives the card the chance to keep objects for it.
  // Without this use, a stale object could not show up after the pair is replaced.
  EXPECT_EQ(Sw(decrypt(for_first).sw), "9000");

  // A new pair in the same container: the next signature and decryption are the new pair's.
  const auto [x2, y2] = GenerateSigningPair();
  const ref::Signature second = sign(x2, y2);
  EXPECT_TRUE(ref::VerifyMessage(x2, y2, id, message, second));
  // The signature must also fail under the old key, which shows that the card really changed keys.
  EXPECT_FALSE(ref::VerifyMessage(x1, y1, id, message, second));
  // With the new private key the old ciphertext yields a different shared point, so the hash check
  // fails. A 9000 here would mean the replaced key is still in use.
  EXPECT_EQ(Sw(decrypt(for_first).sw), "6a80");
  const Response decrypted = decrypt(ref::Encrypt(x2, y2, plain));
  ASSERT_EQ(Sw(decrypted.sw), "9000");
  EXPECT_EQ(std::vector<std::uint8_t>(decrypted.data.begin() + 4, decrypted.data.end()), plain);

  // The same pair written into the image behind the card's back (a container made again under the
  // same ID) is found too.
  const ref::KeyPair outside = ref::GenerateKeyPair();
  // No card command runs for this write, so nothing tells the card that its pair changed. A kept
  // object may be used only after it is found to match what the image holds now.
  ASSERT_TRUE(image().SaveKeyPair(container_id(), store::KeyUsage::kSign,
                                  {store::Bytes(outside.d.begin(), outside.d.end()),
                                   store::Bytes(outside.x.begin(), outside.x.end()),
                                   store::Bytes(outside.y.begin(), outside.y.end())}));
  EXPECT_TRUE(ref::VerifyMessage(outside.x, outside.y, id, message, sign(outside.x, outside.y)));

  // Verification against more public keys than the card keeps objects for, and back: each
  // signature verifies under its own key only.
  std::vector<ref::KeyPair> signers;
  for (int i = 0; i < 6; ++i) signers.push_back(ref::GenerateKeyPair());
  // Z is left out on purpose: the card both signs and verifies here, so any 32-byte digest that is
  // the same on both sides will do.
  const Bytes32 e = ref::Sm3(message);
  // The second round comes back to keys whose objects may have been dropped in the first, so they
  // must be built again correctly.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < signers.size(); ++i) {
      SCOPED_TRACE(i);
      const ref::KeyPair& signer = signers[i];
      // The next signer, wrapping round: for i = 5 it is signer 0. Checking the wrong key right
      // after the right one catches a lookup that returns the last object used instead of the one
      // for the named key.
      const ref::KeyPair& other = signers[(i + 1) % signers.size()];
      const Response r = Send(kSignWithExternalKey, Data().U32(256).Raw(signer.d).U32(32).Raw(e));
      ASSERT_EQ(Sw(r.sw), "9000");
      const Bytes32 rr = At32(r.data, 0);
      const Bytes32 ss = At32(r.data, 32);
      EXPECT_EQ(Sw(Send(kVerify, Data().PublicKey(signer.x, signer.y).U32(32).Raw(e).Raw(rr).Raw(ss)).sw), "9000");
      EXPECT_EQ(Sw(Send(kVerify, Data().PublicKey(other.x, other.y).U32(32).Raw(e).Raw(rr).Raw(ss)).sw), "6a80");
    }
  }
}

TEST_F(EccCard, MalformedExternalCommandsAreRefused) {
  const ref::KeyPair pair = ref::GenerateKeyPair();
  Bytes32 off_curve_y = pair.y;
  // For a given x only y and its negative lie on the curve, so flipping the lowest bit of y gives,
  // but for a negligible chance, a point off it.
  off_curve_y[31] ^= 1;
  Bytes32 zero{};
  std::vector<std::uint8_t> digest(32, 7);
  struct Case {
    const char* name;
    std::uint8_t ins;
    Data data;
    const char* sw;
  };
  // Fields that do not add up to the data get 6700; data of the right size with an unacceptable
  // value gets 6a80. The last two cases show that the size is checked first: with the same
  // off-curve C1, a C2 length of 1 followed by two bytes gives 6700, and a length of 2 gives 6a80.
  const Case cases[] = {
      {"verify: bit length 255", kVerify, Data().U32(255).Raw(pair.x).Raw(pair.y).U32(32).Raw(digest).Raw(zero).Raw(zero),
       "6a80"},
      {"verify: key off the curve", kVerify,
       Data().PublicKey(pair.x, off_curve_y).U32(32).Raw(digest).Raw(zero).Raw(zero), "6a80"},
      {"verify: digest length 31", kVerify,
       Data().PublicKey(pair.x, pair.y).U32(31).Raw(std::span(digest).first(31)).Raw(zero).Raw(zero), "6700"},
      {"verify: one byte short", kVerify,
       Data().PublicKey(pair.x, pair.y).U32(32).Raw(digest).Raw(zero).Raw(std::span(zero).first(31)), "6700"},
      {"sign: private key zero", kSignWithExternalKey, Data().U32(256).Raw(zero).U32(32).Raw(digest), "6a80"},
      {"sign: trailing byte", kSignWithExternalKey, Data().U32(256).Raw(pair.d).U32(32).Raw(digest).U16(0), "6700"},
      {"encrypt: length beyond the data", kExternalEncrypt, Data().PublicKey(pair.x, pair.y).U32(5).U32(0), "6700"},
      {"encrypt: nothing to encrypt", kExternalEncrypt, Data().PublicKey(pair.x, pair.y).U32(0), "6700"},
      {"decrypt: no C2", kExternalDecrypt, Data().U32(256).Raw(pair.d).Raw(pair.x).Raw(pair.y).Raw(zero).U32(0), "6700"},
      {"decrypt: a byte beyond C2", kExternalDecrypt,
       Data().U32(256).Raw(pair.d).Raw(pair.x).Raw(off_curve_y).Raw(zero).U32(1).U16(0), "6700"},
      {"decrypt: C1 off the curve, well formed", kExternalDecrypt,
       Data().U32(256).Raw(pair.d).Raw(pair.x).Raw(off_curve_y).Raw(zero).U32(2).U16(0), "6a80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(c.ins, c.data).sw), c.sw);
  }
}

TEST_F(EccCard, EnvelopedExchangePairImportsExportsAndDecrypts) {
  OpenContainer();
  const ref::KeyPair exchange = ImportExchangePair();

  const Response exported = Send(kExportPublicKey, Scope(), kExchangeKey);
  ASSERT_EQ(Sw(exported.sw), "9000");
  EXPECT_EQ(At32(exported.data, 4), exchange.x);
  EXPECT_EQ(At32(exported.data, 36), exchange.y);

  const std::vector<std::uint8_t> plain = ref::RandomBytes(48);
  // OpenSSL encrypts to the public key the test generated, so a correct answer shows that the card
  // recovered the right private key from the envelope.
  const ref::Ciphertext c = ref::Encrypt(exchange.x, exchange.y, plain);
  const Response decrypted = Send(kPrivateKeyDecrypt, Scope().Raw(CiphertextData(c, false)), kExchangeKey);
  ASSERT_EQ(Sw(decrypted.sw), "9000");
  EXPECT_EQ(std::vector<std::uint8_t>(decrypted.data.begin() + 4, decrypted.data.end()), plain);
  // The signing key is another key: the same ciphertext is not for it.
  EXPECT_EQ(Sw(Send(kPrivateKeyDecrypt, Scope().Raw(CiphertextData(c, false)), kSignKey).sw), "6a80");
  // P1 may name only the signing pair (0) or the exchange pair (1); any other value is refused as
  // a wrong parameter, not as a bad ciphertext.
  EXPECT_EQ(Sw(Send(kPrivateKeyDecrypt, Scope().Raw(CiphertextData(c, false)), 2).sw), "6a86");
}

TEST_F(EccCard, BadEnvelopesAreRefusedAndLeaveNoPair) {
  OpenContainer();
  // A signing pair must exist, so that each refusal below comes from the envelope and not from the
  // lack of a key to open it with.
  const auto [x, y] = GenerateSigningPair();
  const ref::KeyPair exchange = ref::GenerateKeyPair();
  const ref::KeyPair stranger = ref::GenerateKeyPair();
  struct Case {
    const char* name;
    Data data;
    const char* sw;
  };
  // In the mismatched case the envelope decrypts properly, so the card can notice only by
  // comparing the private key with the public key beside it. A whole envelope is 236 bytes; cut to
  // 200, it ends right after the exchange public key, before the length and the encrypted private
  // key.
  const Case cases[] = {
      {"SM1 wrap", Envelope(exchange, x, y, 0x00000101), "6a99"},
      // The public key of the envelope is not the private key's.
      {"mismatched pair", Envelope({exchange.d, stranger.x, stranger.y}, x, y), "6a80"},
      // Wrapped for another signing key.
      {"wrapped for another key", Envelope(exchange, stranger.x, stranger.y), "6a80"},
      {"truncated", Data().Raw(std::span(Envelope(exchange, x, y).bytes()).first(200)), "6700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(kImportKeyPair, c.data).sw), c.sw);
    // Checked after every case, because they share one container: a pair stored by a refused
    // import would be found here.
    EXPECT_EQ(Sw(Send(kExportPublicKey, Scope(), kExchangeKey).sw), "6a88");
  }
}

TEST_F(EccCard, ExportedSessionKeyDecryptsInOpenSslToTheKeyTheCardUses) {
  OpenContainer(false);  // the caller's public key only: no PIN needed
  const ref::KeyPair recipient = ref::GenerateKeyPair();
  const Response r = Send(kExportSessionKey, Scope().PublicKey(recipient.x, recipient.y).U32(kSm4Ecb));
  ASSERT_EQ(Sw(r.sw), "9000");
  // That is 122 bytes: the wrapped key takes the first 120, with its 16 bytes of C2 from 104, and
  // the last two are the ID under which the card keeps the session key.
  ASSERT_EQ(r.data.size(), 4 + 96 + 4 + 16 + 2u);
  EXPECT_EQ(BigEndian(r.data, 100, 4), 16u);
  const ref::Ciphertext wrapped{At32(r.data, 4), At32(r.data, 36), At32(r.data, 68),
                                {r.data.begin() + 104, r.data.begin() + 120}};
  const auto key = ref::Decrypt(recipient, wrapped);
  // Has to stop the test on failure, since the key is dereferenced from here on.
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 16u);
  const std::uint16_t key_id = static_cast<std::uint16_t>(BigEndian(r.data, 120, 2));

  // The encryption has to be started for this key ID before the encrypt command will do its work.
  ASSERT_EQ(Sw(Send(kEncryptInit, Scope().U16(key_id).U32(kSm4Ecb).U16(0).U32(0).U32(0)).sw), "9000");
  const std::vector<std::uint8_t> plain = ref::RandomBytes(32);
  const Response encrypted = Send(kEncrypt, Scope().U16(key_id).Raw(plain));
  ASSERT_EQ(Sw(encrypted.sw), "9000");
  const std::span<const std::uint8_t, 16> k(key->data(), 16);
  // Equal output shows that the key unwrapped by the recipient and the key held under the ID are
  // the same. The plaintext is two whole blocks, so no padding comes into it.
  EXPECT_EQ(encrypted.data, ref::Sm4(true, false, false, k, k, plain));

  EXPECT_EQ(Sw(Send(kExportSessionKey, Scope().PublicKey(recipient.x, recipient.y).U32(0x00000101)).sw), "6a99");
  EXPECT_EQ(Sw(Send(kExportSessionKey, DeviceScope().PublicKey(recipient.x, recipient.y).U32(kSm4Ecb)).sw), "6a88");
}

// Two cards, each with an exchange pair, agree on a key: data encrypted on one decrypts on the
// other, and both equal OpenSSL's SM4 under one key.
TEST(EccAgreement, TwoCardsAgreeOnOneKey) {
  // Each party is a complete card with its own image, so the two share nothing but the data the
  // test passes between them.
  struct Party : CardFixture {
    ref::KeyPair exchange;
  };
  Party initiator;
  Party responder;
  for (Party* party : {&initiator, &responder}) {
    party->OpenContainer();
    // The pair is made outside the card so that the test knows its public key, and is written
    // straight into the image, which saves building an envelope.
    party->exchange = ref::GenerateKeyPair();
    card::Response r = party->Send(kGenerateKeyPair, party->Scope().U32(256));
    ASSERT_EQ(Sw(r.sw), "9000");
    // Store the exchange pair as the import would.
    ASSERT_TRUE(party->image().SaveKeyPair(party->container_id(), store::KeyUsage::kExchange,
                                           {{party->exchange.d.begin(), party->exchange.d.end()},
                                            {party->exchange.x.begin(), party->exchange.x.end()},
                                            {party->exchange.y.begin(), party->exchange.y.end()}}));
  }
  // The lengths differ too, 17 and 9 bytes, so taking one party's ID length for the other's would
  // not go unnoticed.
  const std::string initiator_id = "initiator@example";
  const std::string responder_id = "responder";

  // Step one: the initiator makes a temporary key pair and answers with its public point at 4 and
  // 36 and, at 68, an ID for the agreement. The private half stays in the card until the third
  // step asks for it by that ID.
  const card::Response data = initiator.Send(
      kGenerateAgreementData,
      initiator.Scope().U32(kSm4Ecb).U32(static_cast<std::uint32_t>(initiator_id.size())).Raw(ref::AsBytes(initiator_id)));
  ASSERT_EQ(Sw(data.sw), "9000");
  ASSERT_EQ(data.data.size(), 4 + 64 + 4u);
  const Bytes32 ra_x = At32(data.data, 4);
  const Bytes32 ra_y = At32(data.data, 36);
  const std::uint32_t agreement_id = BigEndian(data.data, 68, 4);

  // Step two: the responder already has everything it needs from the initiator, so it answers with
  // its own temporary point and finishes its key in one command.
  const card::Response responded = responder.Send(
      kGenerateAgreementDataAndKey,
      responder.Scope()
          .U32(kSm4Ecb)
          .PublicKey(initiator.exchange.x, initiator.exchange.y)
          .PublicKey(ra_x, ra_y)
          .U32(static_cast<std::uint32_t>(initiator_id.size()))
          .Raw(ref::AsBytes(initiator_id))
          .U32(static_cast<std::uint32_t>(responder_id.size()))
          .Raw(ref::AsBytes(responder_id)));
  ASSERT_EQ(Sw(responded.sw), "9000");
  ASSERT_EQ(responded.data.size(), 4 + 64 + 4u);
  // The key ID fills a 4-byte field at 68, but the cipher commands take it as a U16, so only the
  // low half at 70 is read.
  const std::uint16_t responder_key = static_cast<std::uint16_t>(BigEndian(responded.data, 70, 2));

  // Step three: the initiator gets the responder's long-term key, temporary point and ID. The data
  // is kept in a variable because it is sent twice, the second time to show that an agreement ID
  // works only once.
  const Data key_data = initiator.Scope()
                            .U32(agreement_id)
                            .PublicKey(responder.exchange.x, responder.exchange.y)
                            .PublicKey(At32(responded.data, 4), At32(responded.data, 36))
                            .U32(static_cast<std::uint32_t>(responder_id.size()))
                            .Raw(ref::AsBytes(responder_id));
  const card::Response derived = initiator.Send(kGenerateAgreementKey, key_data);
  ASSERT_EQ(Sw(derived.sw), "9000");
  ASSERT_EQ(derived.data.size(), 4u);
  const std::uint16_t initiator_key = static_cast<std::uint16_t>(BigEndian(derived.data, 2, 2));
  EXPECT_EQ(Sw(initiator.Send(kGenerateAgreementKey, key_data).sw), "6a88") << "the agreement is used up";

  const std::vector<std::uint8_t> plain = ref::RandomBytes(64);
  std::vector<std::uint8_t> ciphertexts[2];
  int i = 0;
  for (auto [party, key_id] : {std::pair{&initiator, initiator_key}, std::pair{&responder, responder_key}}) {
    ASSERT_EQ(Sw(party->Send(kEncryptInit, party->Scope().U16(key_id).U32(kSm4Ecb).U16(0).U32(0).U32(0)).sw), "9000");
    const card::Response r = party->Send(kEncrypt, party->Scope().U16(key_id).Raw(plain));
    ASSERT_EQ(Sw(r.sw), "9000");
    ciphertexts[i++] = r.data;
  }
  // Neither card gives out the agreed key, so equality is shown through its use: the same 64 bytes
  // encrypted in ECB on both cards match only if the keys do.
  EXPECT_EQ(ToHex(ciphertexts[0]), ToHex(ciphertexts[1]));
  // Rules out the trivial match in which both cards hand the plaintext back.
  EXPECT_NE(ToHex(ciphertexts[0]), ToHex(plain));
}

TEST_F(EccCard, AgreementRefusals) {
  const std::string id = "id";
  auto agreement_data = [&](std::uint32_t alg, std::uint32_t id_size) {
    // At most the two bytes of the ID are sent, whatever length is declared: id_size 3 claims one
    // byte more than follows, and id_size 0 sends none.
    return Scope().U32(alg).U32(id_size).Raw(ref::AsBytes(id).first(std::min<std::size_t>(id_size, id.size())));
  };
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(kSm4Ecb, 2)).sw), "6a88") << "no container open";
  OpenContainer(false);
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(kSm4Ecb, 2)).sw), "6982");
  OpenContainer(true);
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(kSm4Ecb, 2)).sw), "6a88") << "no exchange pair";
  // The container still has no exchange pair, yet the answer is 6a99 and not 6a88, so the
  // algorithm is checked before the pair is looked up. The two length cases below rely on the same
  // order.
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(0x00000101, 2)).sw), "6a99") << "SM1";
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(kSm4Ecb, 0)).sw), "6700") << "empty ID";
  EXPECT_EQ(Sw(Send(kGenerateAgreementData, agreement_data(kSm4Ecb, 3)).sw), "6700") << "ID length beyond the data";
}

}  // namespace
}  // namespace vkey::test
