// Known answers from the SM3 and SM4 standards, and SM2 checked against OpenSSL's own
// digest-and-sign with an ID (which computes Z itself), round trips and altered inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "card/sm_crypto.h"
#include "hex.h"
#include "openssl_reference.h"

namespace vkey::card::sm {
namespace {

using test::FromHex;
using test::ToHex;

// Turns a test vector into a fixed-size array. A wrong length is a non-fatal failure, because
// ASSERT cannot be used in a function that returns a value. The copy is limited to the shorter
// length, so bad hex leaves zeros at the end and does not overrun.
template <std::size_t N>
std::array<std::uint8_t, N> ArrayFromHex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = FromHex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// A view without a copy: the text has to outlive the span, which holds for literals and for the
// strings kept in the test cases.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The curve order n.
constexpr std::string_view kOrderHex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// ---- SM3 ----------------------------------------------------------------------------------------

TEST(Sm3, KnownAnswersOneShotAndStreamed) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // Sixteen times four characters give 64 bytes, exactly one SM3 block. The padding then needs a
  // block of its own, a boundary that "abc" does not reach.
  std::string sixty_four;
  for (int i = 0; i < 16; ++i) sixty_four += "abcd";
  const Case cases[] = {
      {"abc", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {"64 bytes", sixty_four, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Digest one_shot{};
    ASSERT_TRUE(Sm3Compute(Bytes(c.message), one_shot));
    EXPECT_EQ(ToHex(one_shot), c.digest);

    // Streamed in uneven pieces, including an empty one.
    Sm3Stream stream;
    ASSERT_TRUE(stream.Init());
    const std::span<const std::uint8_t> all = Bytes(c.message);
    std::size_t offset = 0;
    for (std::size_t piece : {std::size_t{1}, std::size_t{0}, std::size_t{2}, std::size_t{30}}) {
      // Limits each piece to what is left. For "abc" the pieces become 1, 0, 2 and 0 bytes; for
      // the 64-byte message they are 1, 0, 2 and 30, which leaves 31 for the Update after the
      // loop.
      piece = std::min(piece, all.size() - offset);
      ASSERT_TRUE(stream.Update(all.subspan(offset, piece)));
      offset += piece;
    }
    // For "abc" this remainder is empty, so the test also requires that an empty Update just
    // before Final is accepted and changes nothing.
    ASSERT_TRUE(stream.Update(all.subspan(offset)));
    Digest streamed{};
    ASSERT_TRUE(stream.Final(streamed));
    EXPECT_EQ(ToHex(streamed), c.digest);
    // Final ends the stream: it must stop reporting itself as running and must refuse more data,
    // so that a finished digest cannot be extended by mistake.
    EXPECT_FALSE(stream.Running());
    EXPECT_FALSE(stream.Update(all)) << "a finished stream takes no more data";
  }
}

// ---- SM4 ----------------------------------------------------------------------------------------

TEST(Sm4, StandardVectorOnceAndAMillionTimes) {
  // The standard's example uses the same 16 bytes as key and as plaintext. ECB has no chaining, so
  // no_iv merely fills the parameter.
  const Sm4Key key(ArrayFromHex<16>("0123456789abcdeffedcba9876543210"));
  const auto plain = ArrayFromHex<16>("0123456789abcdeffedcba9876543210");
  const Sm4Block no_iv{};
  Sm4Block block{};
  ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kEcb, Sm4Direction::kEncrypt, no_iv, plain, block));
  EXPECT_EQ(ToHex(block), "681edf34d206965e86b3e94f536e4246");
  Sm4Block back{};
  ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kEcb, Sm4Direction::kDecrypt, no_iv, block, back));
  EXPECT_EQ(back, plain);

  Sm4Stream stream;
  ASSERT_TRUE(stream.Init(key, Sm4Mode::kEcb, Sm4Direction::kEncrypt, no_iv));
  // Starts again from the plaintext, because block still holds the result of the single encryption
  // above. Otherwise the loop would end one encryption too far.
  block = plain;
  // Each round encrypts the previous result in place, so Update has to work with input and output
  // in the same memory. A stream is used so that the key is set up once and not a million times.
  for (int i = 0; i < 1000000; ++i) ASSERT_TRUE(stream.Update(block, block));
  EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// The CBC stream carries its chaining value: any split gives the one-shot result.
TEST(Sm4, CbcStreamedEqualsOneShotAndChainsAsDefined) {
  const Sm4Key key(ArrayFromHex<16>("00112233445566778899aabbccddeeff"));
  const auto iv = ArrayFromHex<16>("0f0e0d0c0b0a09080706050403020100");
  std::vector<std::uint8_t> plain(16 * 7);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so all 112 bytes differ. No two
  // blocks are equal, and a swapped or repeated block would show.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);

  std::vector<std::uint8_t> one_shot(plain.size());
  ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kCbc, Sm4Direction::kEncrypt, iv, plain, one_shot));

  // C1 = E(P1 ^ IV), C2 = E(P2 ^ C1), computed with the ECB primitive.
  Sm4Block x{};
  for (std::size_t i = 0; i < 16; ++i) x[i] = plain[i] ^ iv[i];
  Sm4Block c1{};
  // The XOR with the IV is done by hand above, and ECB supplies the bare block cipher. This checks
  // the chaining rule itself, where comparing two CBC results could hide an error common to both.
  ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kEcb, Sm4Direction::kEncrypt, {}, x, c1));
  EXPECT_TRUE(std::equal(c1.begin(), c1.end(), one_shot.begin()));
  // The second block is mixed with the ciphertext c1, not with the first plaintext block.
  for (std::size_t i = 0; i < 16; ++i) x[i] = plain[16 + i] ^ c1[i];
  Sm4Block c2{};
  ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kEcb, Sm4Direction::kEncrypt, {}, x, c2));
  EXPECT_TRUE(std::equal(c2.begin(), c2.end(), one_shot.begin() + 16));

  for (Sm4Direction direction : {Sm4Direction::kEncrypt, Sm4Direction::kDecrypt}) {
    SCOPED_TRACE(direction == Sm4Direction::kEncrypt ? "encrypt" : "decrypt");
    // Decryption runs the same split backwards: the one-shot ciphertext is the input and the
    // plaintext is expected.
    const std::vector<std::uint8_t>& in = direction == Sm4Direction::kEncrypt ? plain : one_shot;
    const std::vector<std::uint8_t>& expected = direction == Sm4Direction::kEncrypt ? one_shot : plain;
    Sm4Stream stream;
    ASSERT_TRUE(stream.Init(key, Sm4Mode::kCbc, direction, iv));
    std::vector<std::uint8_t> out(in.size());
    std::size_t offset = 0;
    // The pieces add up to the seven blocks, with offsets 0, 16, 16, 64, 96 and finally 112. The
    // empty piece must succeed and leave the chaining value as it was.
    for (std::size_t blocks : {1, 0, 3, 2, 1}) {
      const std::size_t size = blocks * 16;
      ASSERT_TRUE(stream.Update(std::span(in).subspan(offset, size), std::span(out).subspan(offset, size)));
      offset += size;
    }
    // Guards the test itself: if plain is resized without adjusting the split, this fails and
    // names the cause.
    EXPECT_EQ(offset, in.size());
    EXPECT_EQ(out, expected);
  }
}

TEST(Sm4, RefusesPartialBlocksAndMismatchedOutput) {
  const Sm4Key key{};
  std::vector<std::uint8_t> in(17);
  std::vector<std::uint8_t> out(17);
  // Both buffers have 17 bytes, so the sizes agree and the partial block is the one reason to
  // refuse.
  EXPECT_FALSE(Sm4Crypt(key, Sm4Mode::kEcb, Sm4Direction::kEncrypt, {}, in, out));
  in.resize(16);
  // Now the input is a whole block, and the 17-byte output is what does not fit.
  EXPECT_FALSE(Sm4Crypt(key, Sm4Mode::kCbc, Sm4Direction::kEncrypt, {}, in, out)) << "output longer than input";
  Sm4Stream never_started;
  out.resize(16);
  // Both sizes are valid by now, so the refusal comes from the missing Init.
  EXPECT_FALSE(never_started.Update(in, out));
}

TEST(Sm4, RestartKeepsKeyModeAndDirectionAndTakesTheNewIv) {
  const Sm4Key key(ArrayFromHex<16>("00112233445566778899aabbccddeeff"));
  const auto iv1 = ArrayFromHex<16>("000102030405060708090a0b0c0d0e0f");
  const auto iv2 = ArrayFromHex<16>("f0e0d0c0b0a090807060504030201000");
  std::vector<std::uint8_t> plain(16 * 4);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 11 + 5);

  Sm4Stream never_started;
  // Restart reuses the key, mode and direction of an earlier Init. Without one there is nothing to
  // reuse, so it must fail and must not leave the stream running.
  EXPECT_FALSE(never_started.Restart(iv1));
  EXPECT_FALSE(never_started.Running());

  for (Sm4Mode mode : {Sm4Mode::kEcb, Sm4Mode::kCbc}) {
    for (Sm4Direction direction : {Sm4Direction::kEncrypt, Sm4Direction::kDecrypt}) {
      SCOPED_TRACE(std::string(mode == Sm4Mode::kCbc ? "CBC " : "ECB ") +
                   (direction == Sm4Direction::kEncrypt ? "encrypt" : "decrypt"));
      std::vector<std::uint8_t> expected(plain.size());
      // The one-shot result under the second IV is the target for all four combinations. In the
      // decrypt cases the plain bytes simply serve as ciphertext, which works because no padding
      // is checked. ECB ignores the IV, so there the test shows that Restart keeps the mode.
      ASSERT_TRUE(Sm4Crypt(key, mode, direction, iv2, plain, expected));
      Sm4Stream stream;
      ASSERT_TRUE(stream.Init(key, mode, direction, iv1));
      std::vector<std::uint8_t> out(plain.size());
      // Half a message under the first IV, then the whole message again from the second.
      ASSERT_TRUE(stream.Update(std::span(plain).first(32), std::span(out).first(32)));
      ASSERT_TRUE(stream.Restart(iv2));
      ASSERT_TRUE(stream.Update(plain, out));
      EXPECT_EQ(out, expected);
      // Restarts after a complete message, where the first restart came in the middle of one.
      ASSERT_TRUE(stream.Restart(iv2));
      ASSERT_TRUE(stream.Update(plain, out));
      EXPECT_EQ(out, expected) << "a second restart starts from the IV again";
    }
  }
}

TEST(Sm4, CbcMacIsTheLastCbcBlockOneShotOrStreamed) {
  const Sm4Key key(ArrayFromHex<16>("0123456789abcdeffedcba9876543210"));
  const auto iv = ArrayFromHex<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // 300 blocks: more than the MAC encrypts at a time.
  for (std::size_t blocks : {1, 2, 5, 300}) {
    SCOPED_TRACE(blocks);
    std::vector<std::uint8_t> data(blocks * 16);
    // The pattern repeats every 256 bytes, which is 16 blocks. The 300-block message therefore
    // contains equal blocks, and the chaining is what tells them apart.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    std::vector<std::uint8_t> cbc(data.size());
    ASSERT_TRUE(Sm4Crypt(key, Sm4Mode::kCbc, Sm4Direction::kEncrypt, iv, data, cbc));
    Sm4Block mac{};
    ASSERT_TRUE(Sm4CbcMacCompute(key, iv, data, mac));
    // The reference is the last 16 bytes of the full CBC ciphertext, so the MAC function is
    // checked against the cipher tested above.
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), cbc.end() - 16));

    Sm4CbcMac running;
    ASSERT_TRUE(running.Init(key, iv));
    // Before any data the running value is the IV, the chaining value that the first block will be
    // mixed with.
    EXPECT_EQ(running.Value(), iv);
    for (std::size_t offset = 0; offset < data.size(); offset += 16) {
      ASSERT_TRUE(running.Update(std::span(data).subspan(offset, 16)));
    }
    // Value reads the MAC without ending the computation, and Blocks counts the whole blocks
    // taken, one per Update here.
    EXPECT_EQ(running.Value(), mac);
    EXPECT_EQ(running.Blocks(), blocks);
    // Updates take whole blocks; 5 bytes must be refused, not buffered.
    EXPECT_FALSE(running.Update(std::span(data).subspan(0, 5)));
  }
}

// ---- SM2 keys -----------------------------------------------------------------------------------

TEST(Sm2Keys, PrivateKeyRange) {
  std::vector<std::uint8_t> order = FromHex(kOrderHex);
  // Gives n - k as a 32-byte scalar by changing the last byte alone. For k = 2 the byte 0x23
  // becomes 0x21. The helper is right for k up to 0x23.
  auto minus = [&](int k) {
    Scalar s{};
    std::copy(order.begin(), order.end(), s.begin());
    s[31] = static_cast<std::uint8_t>(s[31] - k);  // n ends in 0x23: no borrow for small k
    return s;
  };
  Scalar one{};
  one[31] = 1;
  struct Case {
    const char* name;
    Scalar d;
    bool valid;
  };
  // SM2 private keys run from 1 to n - 2. The value n - 1 is excluded because signing divides by 1
  // + d, which would then be n, that is 0 modulo n. The cases sit on both sides of each limit.
  const Case cases[] = {
      {"zero", Scalar{}, false}, {"one", one, true},          {"n - 2", minus(2), true},
      {"n - 1", minus(1), false}, {"n", minus(0), false}, {"all ones", ArrayFromHex<32>(std::string(64, 'f')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sm2IsValidPrivateKey(c.d), c.valid);
    Sm2PublicKey derived;
    // Deriving the public key must apply the same range as the validity check, so that no key
    // passes one and fails the other.
    EXPECT_EQ(Sm2DerivePublicKey(c.d, derived), c.valid);
  }
}

TEST(Sm2Keys, GeneratedPairsAreConsistentAndPointsChecked) {
  Sm2KeyPair pair;
  ASSERT_TRUE(Sm2GenerateKeyPair(pair));
  EXPECT_TRUE(Sm2IsValidPrivateKey(pair.private_key.d));
  EXPECT_TRUE(Sm2IsValidPublicKey(pair.public_key));
  EXPECT_TRUE(Sm2IsKeyPair(pair));

  Sm2KeyPair other;
  ASSERT_TRUE(Sm2GenerateKeyPair(other));
  EXPECT_NE(other.public_key, pair.public_key);
  // Both halves are valid by themselves, so the refusal can come only from the comparison of d
  // with the public point.
  Sm2KeyPair mixed{pair.private_key, other.public_key};
  EXPECT_FALSE(Sm2IsKeyPair(mixed));

  Sm2PublicKey off_curve = pair.public_key;
  // For a given x the curve has just the two values y and p - y, so changing the lowest bit of y
  // takes the point off the curve, apart from a negligible chance.
  off_curve.y[31] ^= 1;
  EXPECT_FALSE(Sm2IsValidPublicKey(off_curve));
  // The point (0, 0) does not satisfy the curve equation, as b is not zero. A key structure that
  // was not filled in is therefore refused.
  EXPECT_FALSE(Sm2IsValidPublicKey(Sm2PublicKey{}));
}

// ---- SM2 signatures -----------------------------------------------------------------------------

// A pair of the card's kind, made by OpenSSL, and the same pair in the reference's terms.
struct TestPair {
  Sm2KeyPair card;
  reference::KeyPair openssl;
};

// Copies the same d, x and y into both forms without any conversion. Because OpenSSL makes the
// pair, the signature, encryption and exchange tests do not depend on the card's own key
// generator. Each call returns a new pair.
TestPair MakePair() {
  TestPair pair;
  pair.openssl = reference::GenerateKeyPair();
  pair.card.private_key.d = pair.openssl.d;
  pair.card.public_key = {pair.openssl.x, pair.openssl.y};
  return pair;
}

TEST(Sm2Sign, DigestWithZSignedHereVerifiesInOpenSslAndBack) {
  const TestPair pair = MakePair();
  // Confirms first that the key code under test accepts the pair, so that a later failure points
  // at signing and not at the key.
  ASSERT_TRUE(Sm2IsKeyPair(pair.card));
  const std::span<const std::uint8_t> id = reference::AsBytes(reference::kDefaultId);
  // The text "message digest" is an ordinary 14-byte message here; it is hashed below like any
  // other.
  const std::span<const std::uint8_t> message = Bytes("message digest");

  // Z computed here equals the reference's Z from the published curve constants.
  Digest z{};
  ASSERT_TRUE(Sm2ComputeZ(pair.card.public_key, id, z));
  EXPECT_EQ(ToHex(z), ToHex(reference::Sm2Z(pair.openssl.x, pair.openssl.y, id)));

  // Produces e = SM3(Z || message): InitWithZ takes in Z first, then the message follows. The
  // signing function takes this finished digest and knows nothing of the ID.
  Sm3Stream stream;
  ASSERT_TRUE(stream.InitWithZ(pair.card.public_key, id));
  ASSERT_TRUE(stream.Update(message));
  Digest e{};
  ASSERT_TRUE(stream.Final(e));

  Sm2Signature signature;
  ASSERT_TRUE(Sm2SignDigest(pair.card.private_key, e, signature));
  // OpenSSL receives the raw message and computes Z and the digest on its own. This passes only if
  // Z, the digest and the signature all agree between the two implementations.
  EXPECT_TRUE(reference::VerifyMessage(pair.openssl.x, pair.openssl.y, id, message, {signature.r, signature.s}));
  EXPECT_TRUE(Sm2VerifyDigest(pair.card.public_key, e, signature));

  // OpenSSL's own signature of the message verifies here against the digest with Z.
  const reference::Signature theirs = reference::SignMessage(pair.openssl, id, message);
  EXPECT_TRUE(Sm2VerifyDigest(pair.card.public_key, e, {theirs.r, theirs.s}));
}

TEST(Sm2Sign, AlteredInputsFailToVerify) {
  const TestPair pair = MakePair();
  Digest e{};
  // A plain SM3 digest without Z is enough here, because signing and verifying work on any 32-byte
  // digest as long as both get the same one.
  ASSERT_TRUE(Sm3Compute(Bytes("abc"), e));
  Sm2Signature signature;
  ASSERT_TRUE(Sm2SignDigest(pair.card.private_key, e, signature));
  // The untouched signature has to verify first; otherwise every refusal below would pass for the
  // wrong reason.
  ASSERT_TRUE(Sm2VerifyDigest(pair.card.public_key, e, signature));

  struct Case {
    const char* name;
    int field;  // 0 digest, 1 r, 2 s, 3 key
  };
  for (const Case& c : {Case{"digest", 0}, Case{"r", 1}, Case{"s", 2}, Case{"other key", 3}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh copies, so exactly one input is wrong at a time.
    Digest digest = e;
    Sm2Signature altered = signature;
    Sm2PublicKey key = pair.card.public_key;
    if (c.field == 0) digest[5] ^= 0x01;
    if (c.field == 1) altered.r[31] ^= 0x01;
    if (c.field == 2) altered.s[0] ^= 0x80;
    // A valid key of a different pair, so the refusal comes from the signature equation and not
    // from the check of the key.
    if (c.field == 3) key = MakePair().card.public_key;
    EXPECT_FALSE(Sm2VerifyDigest(key, digest, altered));
  }
  // Both r and s must lie between 1 and n - 1, so zeros are refused whatever the digest.
  EXPECT_FALSE(Sm2VerifyDigest(pair.card.public_key, e, Sm2Signature{})) << "r = s = 0";
  Sm2PrivateKey zero;
  EXPECT_FALSE(Sm2SignDigest(zero, e, signature)) << "d = 0 is no key";
}

// r and s with a leading zero byte, or with the top bit set, pass through the DER translation.
TEST(Sm2Sign, ShortAndHighBitComponentsRoundTrip) {
  const TestPair pair = MakePair();
  bool short_seen = false;
  bool high_seen = false;
  // A leading zero byte in r or s appears in about one signature of 128, and a high bit in r in
  // about every second one. Missing the short case in 3000 tries has a chance of about 1 in 10
  // billion, so the test does not fail at random in practice.
  for (int i = 0; i < 3000 && !(short_seen && high_seen); ++i) {
    Digest e{};
    // The counter goes into two bytes, so each round signs a different digest: i = 300 gives 2C
    // 01.
    e[0] = static_cast<std::uint8_t>(i);
    e[1] = static_cast<std::uint8_t>(i >> 8);
    Sm2Signature signature;
    ASSERT_TRUE(Sm2SignDigest(pair.card.private_key, e, signature));
    const bool is_short = signature.r[0] == 0 || signature.s[0] == 0;
    const bool is_high = (signature.r[0] & 0x80) != 0;
    // Verifies just the first signature of each kind, which keeps the loop cheap. The interesting
    // cases are those where DER drops a byte or adds a zero in front.
    if ((is_short && !short_seen) || (is_high && !high_seen)) {
      ASSERT_TRUE(Sm2VerifyDigest(pair.card.public_key, e, signature));
    }
    short_seen |= is_short;
    high_seen |= is_high;
  }
  EXPECT_TRUE(short_seen);
  EXPECT_TRUE(high_seen);
}

// ---- SM2 encryption -----------------------------------------------------------------------------

TEST(Sm2Encrypt, RoundTripsBothWaysWithOpenSsl) {
  const TestPair pair = MakePair();
  // One byte is the smallest message here. 33 bytes is one more than an SM3 output, so the key
  // stream needs a second hash block, and 32672 bytes needs 1021 of them.
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{33}, std::size_t{32672}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> plain = reference::RandomBytes(size);

    Sm2Ciphertext ours;
    ASSERT_TRUE(Sm2Encrypt(pair.card.public_key, plain, ours));
    // C2 is the plaintext XORed with a key stream, so its length must equal the plaintext length
    // exactly.
    EXPECT_EQ(ours.c2.size(), size);
    // Encryption is randomised, so the two implementations give different ciphertexts for one
    // plaintext. Each side therefore opens what the other produced, which also compares the field
    // order and the KDF.
    const auto opened = reference::Decrypt(pair.openssl, {ours.c1_x, ours.c1_y, ours.c3, ours.c2});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);

    const reference::Ciphertext theirs = reference::Encrypt(pair.openssl.x, pair.openssl.y, plain);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(Sm2Decrypt(pair.card.private_key, Sm2CiphertextView{theirs.x, theirs.y, theirs.hash, theirs.cipher},
                           back));
    EXPECT_EQ(back, plain);
  }
}

TEST(Sm2Encrypt, AlteredCiphertextsAreRefused) {
  const TestPair pair = MakePair();
  const std::vector<std::uint8_t> plain = reference::RandomBytes(16);
  Sm2Ciphertext good;
  ASSERT_TRUE(Sm2Encrypt(pair.card.public_key, plain, good));
  struct Case {
    const char* name;
    void (*alter)(Sm2Ciphertext&);
  };
  // The cases cover the three parts in turn. A C1 that is not a curve point is refused as such; a
  // changed C3 or C2 is found when the hash over the recovered plaintext no longer matches. The
  // change at index 7 relies on the 16-byte plaintext.
  const Case cases[] = {
      {"C1 off the curve", [](Sm2Ciphertext& c) { c.c1_y[31] ^= 1; }},
      {"C1 zero", [](Sm2Ciphertext& c) { c.c1_x.fill(0), c.c1_y.fill(0); }},
      {"C3", [](Sm2Ciphertext& c) { c.c3[0] ^= 0x40; }},
      {"C2", [](Sm2Ciphertext& c) { c.c2[7] ^= 0x02; }},
      {"C2 shortened", [](Sm2Ciphertext& c) { c.c2.pop_back(); }},
      {"C2 empty", [](Sm2Ciphertext& c) { c.c2.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sm2Ciphertext altered = good;
    c.alter(altered);
    // Marker bytes that a failed decryption must leave alone, so that a caller cannot pick up
    // plaintext that did not pass the hash check.
    std::vector<std::uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(Sm2Decrypt(pair.card.private_key, altered, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << "nothing is written on failure";
  }
  const TestPair other = MakePair();
  std::vector<std::uint8_t> out;
  // Another private key gives another shared point and thus another key stream, so the C3
  // comparison fails.
  EXPECT_FALSE(Sm2Decrypt(other.card.private_key, good, out)) << "wrong private key";
  std::vector<std::uint8_t> back;
  // The unaltered ciphertext still opens at the end, which shows that the refusals above were due
  // to the changes.
  ASSERT_TRUE(Sm2Decrypt(pair.card.private_key, good, back));
  EXPECT_EQ(back, plain);
}

// C1 coordinates with a leading zero byte survive the DER translation.
TEST(Sm2Encrypt, ShortCoordinatesRoundTrip) {
  const TestPair pair = MakePair();
  const std::vector<std::uint8_t> plain = {0x42};
  bool seen = false;
  // Either coordinate starts with a zero byte in about one encryption of 128, so 3000 tries find a
  // case almost surely. The loop stops at the first one.
  for (int i = 0; i < 3000 && !seen; ++i) {
    Sm2Ciphertext c;
    ASSERT_TRUE(Sm2Encrypt(pair.card.public_key, plain, c));
    // Skips ciphertexts in which both coordinates use their full 32 bytes; the other tests cover
    // those.
    if (c.c1_x[0] != 0 && c.c1_y[0] != 0) continue;
    seen = true;
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(Sm2Decrypt(pair.card.private_key, c, back));
    EXPECT_EQ(back, plain);
  }
  // Fails if no short coordinate turned up, so the test cannot pass without having checked
  // anything.
  EXPECT_TRUE(seen);
}

// ---- SM2 key exchange ---------------------------------------------------------------------------

struct Exchange {
  // Two pairs for each side: a long-term one, which the Z value covers, and a temporary one for a
  // single exchange. The member initialisers run before the constructor body, so the keys exist
  // when the Z values are computed.
  TestPair initiator_static = MakePair();
  TestPair initiator_temporary = MakePair();
  TestPair responder_static = MakePair();
  TestPair responder_temporary = MakePair();
  Digest z_initiator{};
  Digest z_responder{};

  Exchange() {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The two IDs differ, and so do the keys, so the Z values cannot be mistaken for each other.
    EXPECT_TRUE(Sm2ComputeZ(initiator_static.card.public_key, Bytes("alice@initiator"), z_initiator));
    EXPECT_TRUE(Sm2ComputeZ(responder_static.card.public_key, Bytes("bob"), z_responder));
  }
  // The party holds pointers into this object and no copies, so the Exchange must outlive it. Of
  // the other side it gets public keys alone, as in a real exchange.
  Sm2KeyExchangeParty Initiator() const {
    return {&initiator_static.card, &initiator_temporary.card, &responder_static.card.public_key,
            &responder_temporary.card.public_key, &z_initiator, &z_responder};
  }
  // Own and peer keys trade places, but the Z values do not: the initiator's comes first on both
  // sides. Both parties feed them to the KDF in that order, and a swap here would give different
  // keys.
  Sm2KeyExchangeParty Responder() const {
    return {&responder_static.card, &responder_temporary.card, &initiator_static.card.public_key,
            &initiator_temporary.card.public_key, &z_initiator, &z_responder};
  }
};

TEST(Sm2KeyExchange, BothHalvesAgree) {
  const Exchange exchange;
  std::array<std::uint8_t, kAgreedKeySize> initiator_key{};
  std::array<std::uint8_t, kAgreedKeySize> responder_key{};
  ASSERT_TRUE(Sm2KeyExchange(exchange.Initiator(), initiator_key));
  ASSERT_TRUE(Sm2KeyExchange(exchange.Responder(), responder_key));
  EXPECT_EQ(ToHex(initiator_key), ToHex(responder_key));

  // Longer keys are prefixes' extensions of the same KDF output.
  std::array<std::uint8_t, 48> longer{};
  // The KDF joins hash blocks made with a counter, and the requested length does not enter the
  // hash. The 48-byte key must therefore begin with the shorter one.
  ASSERT_TRUE(Sm2KeyExchange(exchange.Responder(), longer));
  EXPECT_TRUE(std::equal(initiator_key.begin(), initiator_key.end(), longer.begin()));
}

TEST(Sm2KeyExchange, MismatchedViewsGiveDifferentKeysOrFail) {
  const Exchange exchange;
  std::array<std::uint8_t, kAgreedKeySize> reference_key{};
  // The initiator's key serves as the reference for both roles, since the test above shows that
  // the responder gets the same.
  ASSERT_TRUE(Sm2KeyExchange(exchange.Initiator(), reference_key));

  const TestPair stranger = MakePair();
  Digest other_z{};
  // The same responder key under another ID: only Z changes, which shows that the identity takes
  // part in the agreed key.
  ASSERT_TRUE(Sm2ComputeZ(exchange.responder_static.card.public_key, Bytes("mallory"), other_z));
  struct Case {
    const char* name;
    Sm2KeyExchangeParty party;
  };
  Sm2KeyExchangeParty swapped_z = exchange.Initiator();
  // Exchanges the two pointers in this copy of the party; the digests in exchange keep their
  // values for the later cases.
  std::swap(swapped_z.z_initiator, swapped_z.z_responder);
  Sm2KeyExchangeParty other_id = exchange.Responder();
  other_id.z_responder = &other_z;
  Sm2KeyExchangeParty wrong_peer = exchange.Responder();
  // The stranger's key is a valid curve point, so the exchange cannot refuse it and simply ends in
  // another key.
  wrong_peer.peer_temporary = &stranger.card.public_key;
  const Case cases[] = {{"Z values swapped", swapped_z}, {"responder's ID differs", other_id},
                        {"another temporary key", wrong_peer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kAgreedKeySize> key{};
    // A mismatch of this kind is not detected by the function: it succeeds and returns a different
    // key. The parties notice it only when they compare or use their keys.
    ASSERT_TRUE(Sm2KeyExchange(c.party, key));
    EXPECT_NE(ToHex(key), ToHex(reference_key));
  }

  Sm2PublicKey off_curve = exchange.responder_temporary.card.public_key;
  // In contrast to the cases above, a point off the curve must be refused, because computing with
  // it could reveal information about the private key.
  off_curve.x[31] ^= 1;
  Sm2KeyExchangeParty bad_point = exchange.Initiator();
  bad_point.peer_temporary = &off_curve;
  std::array<std::uint8_t, kAgreedKeySize> key{};
  EXPECT_FALSE(Sm2KeyExchange(bad_point, key));
  Sm2KeyExchangeParty missing = exchange.Initiator();
  missing.own_temporary = nullptr;
  // A null member of the party must be reported as a failure and not dereferenced.
  EXPECT_FALSE(Sm2KeyExchange(missing, key));
}

TEST(Sm2Z, IdLengthLimit) {
  const TestPair pair = MakePair();
  Digest z{};
  const std::vector<std::uint8_t> longest(kSm2MaxIdSize, 'a');
  ASSERT_TRUE(Sm2ComputeZ(pair.card.public_key, longest, z));
  // At the limit the result is compared with the reference and not just accepted, since the
  // two-byte bit length in front of the ID is then near its largest value.
  EXPECT_EQ(ToHex(z), ToHex(reference::Sm2Z(pair.openssl.x, pair.openssl.y, longest)));
  const std::vector<std::uint8_t> too_long(kSm2MaxIdSize + 1, 'a');
  EXPECT_FALSE(Sm2ComputeZ(pair.card.public_key, too_long, z));
  // An empty ID is allowed and contributes a bit length of zero, so Z then depends on the curve
  // constants and the key.
  ASSERT_TRUE(Sm2ComputeZ(pair.card.public_key, {}, z)) << "an empty ID is still a Z value";
}

}  // namespace
}  // namespace vkey::card::sm
