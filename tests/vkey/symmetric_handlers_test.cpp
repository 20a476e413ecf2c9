// The symmetric commands of the card: session keys and their scopes, SM4 ECB/CBC with the
// card's chaining state, CBC-MAC and SM3, each result checked against OpenSSL.
#include <gtest/gtest.h>

#include "card/status_words.h"
#include "card/symmetric_session_keys.h"
#include "card_fixture.h"

namespace vkey::test {
namespace {

using card::Response;
namespace ref = reference;

constexpr std::uint8_t kImportSessionKey = 0xA0;
constexpr std::uint8_t kSetSymmetricKey = 0xA2;
constexpr std::uint8_t kEncryptInit = 0xA4;
constexpr std::uint8_t kEncrypt = 0xA6;
constexpr std::uint8_t kEncryptUpdate = 0xA8;
constexpr std::uint8_t kEncryptFinal = 0xAA;
constexpr std::uint8_t kDecryptInit = 0xAC;
constexpr std::uint8_t kDecrypt = 0xAE;
constexpr std::uint8_t kDecryptUpdate = 0xB0;
constexpr std::uint8_t kDecryptFinal = 0xB2;
constexpr std::uint8_t kDigestInit = 0xB4;
constexpr std::uint8_t kDigest = 0xB6;
constexpr std::uint8_t kDigestUpdate = 0xB8;
constexpr std::uint8_t kDigestFinal = 0xBA;
constexpr std::uint8_t kMacInit = 0xBC;
constexpr std::uint8_t kMac = 0xBE;
constexpr std::uint8_t kMacUpdate = 0xC0;
constexpr std::uint8_t kMacFinal = 0xC2;
constexpr std::uint8_t kReleaseSessionKey = 0xC4;
constexpr std::uint32_t kSm4Ecb = 0x00000401;
constexpr std::uint32_t kSm4Cbc = 0x00000402;
constexpr std::uint32_t kSm4Mac = 0x00000410;

const std::array<std::uint8_t, 16> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::array<std::uint8_t, 16> kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

class SymmetricCard : public ::testing::Test, public CardFixture {
 protected:
  // Sets kKey in the scope; its key ID.
  std::uint16_t SetKey(const Data& scope, std::uint32_t alg = kSm4Ecb) {
    // The command carries the scope, the algorithm, the key's length and the key. The answer is a
    // two-byte key ID, high byte first, which later commands use to name the key.
    const Response r = Send(kSetSymmetricKey, Data().Raw(scope).U32(alg).U16(16).Raw(kKey));
    EXPECT_EQ(Sw(r.sw), "9000");
    EXPECT_EQ(r.data.size(), 2u);
    return static_cast<std::uint16_t>(BigEndian(r.data, 0, 2));
  }
  // Builds the data of a cipher or MAC init: scope, key ID, algorithm, IV length, IV, padding type
  // and a last field of zero. Without an IV the length is 0 and no IV bytes follow, so the part
  // after the scope is 16 bytes instead of 32.
  static Data InitData(const Data& scope, std::uint16_t key_id, std::uint32_t alg, bool with_iv,
                       std::uint32_t padding = 0) {
    Data d;
    d.Raw(scope).U16(key_id).U32(alg);
    if (with_iv) {
      d.U16(16).Raw(kIv);
    } else {
      d.U16(0);
    }
    return d.U32(padding).U32(0);
  }
  // The bytes have no length field of their own: whatever follows the key ID is data, and an empty
  // span sends just the scope and the ID.
  static Data DataCommand(const Data& scope, std::uint16_t key_id, std::span<const std::uint8_t> bytes) {
    return Data().Raw(scope).U16(key_id).Raw(bytes);
  }
};

TEST_F(SymmetricCard, KeysLiveInTheirScope) {
  // The device's scope needs nothing; a container's scope must be open.
  const std::uint16_t device_key = SetKey(DeviceScope());
  EXPECT_NE(device_key, 0);
  // The same command that worked for the device is refused here because the container has not been
  // opened yet.
  EXPECT_EQ(Sw(Send(kSetSymmetricKey, Scope().U32(kSm4Ecb).U16(16).Raw(kKey)).sw), "6a88");

  OpenContainer(false);  // no PIN needed for session keys
  const std::uint16_t container_key = SetKey(Scope());
  EXPECT_NE(container_key, device_key);
  // A device key serves in the container's scope; a container's key is not the device's.
  EXPECT_EQ(Sw(Send(kEncryptInit, InitData(Scope(), device_key, kSm4Ecb, false)).sw), "9000");
  EXPECT_EQ(Sw(Send(kEncryptInit, InitData(DeviceScope(), container_key, kSm4Ecb, false)).sw), "6a8c");

  struct Case {
    const char* name;
    Data scope;
    std::uint16_t key_id;
    const char* sw;
  };
  // The cases run in order and change the card: "released already" depends on the release just
  // before it. The last case also shows that a container's scope can release a device key. After
  // the loop neither key is left, which the count of 0 at the end of the test relies on.
  const Case cases[] = {
      {"never loaded", DeviceScope(), static_cast<std::uint16_t>(device_key ^ container_key ^ 1), "6a8c"},
      {"key 00 00", DeviceScope(), 0, "6a8c"},
      {"scope of a container not open", Data().U16(app_id()).U16(container_id() + 1), container_key, "6a88"},
      {"container key", Scope(), container_key, "9000"},
      {"released already", Scope(), container_key, "6a8c"},
      {"device key in a container scope", Scope(), device_key, "9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(kReleaseSessionKey, Data().Raw(c.scope).U16(c.key_id)).sw), c.sw);
  }

  // A container's keys go with it: the next command that looks keys up drops them.
  const std::uint16_t doomed = SetKey(Scope());
  CloseContainer();
  // The scope is checked before the key, so a closed container gives 6a88 whatever the key ID.
  // Through the device's scope the lookup does take place and finds no such key.
  EXPECT_EQ(Sw(Send(kReleaseSessionKey, Scope().U16(doomed)).sw), "6a88");
  EXPECT_EQ(Sw(Send(kReleaseSessionKey, DeviceScope().U16(doomed)).sw), "6a8c");
  OpenContainer();
  // Opening the container again does not bring its old keys back.
  EXPECT_EQ(Sw(Send(kReleaseSessionKey, Scope().U16(doomed)).sw), "6a8c");
  EXPECT_EQ(card::SessionKeyCount(state()), 0u);
}

TEST_F(SymmetricCard, AlgorithmsAndLimits) {
  struct Case {
    const char* name;
    std::uint32_t alg;
    const char* sw;
  };
  const Case cases[] = {{"SM4 ECB", kSm4Ecb, "9000"}, {"SM4 MAC", kSm4Mac, "9000"},
                        {"SM1 ECB", 0x00000101, "6a99"}, {"SM1 MAC", 0x00000110, "6a99"},
                        {"SSF33", 0x00000201, "6a99"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(kSetSymmetricKey, DeviceScope().U32(c.alg).U16(16).Raw(kKey)).sw), c.sw);
  }
  // The length field and the bytes sent agree on 15, so the refusal is about the key's size and
  // not about a malformed command.
  EXPECT_EQ(Sw(Send(kSetSymmetricKey, DeviceScope().U32(kSm4Ecb).U16(15).Raw(std::span(kKey).first(15))).sw), "6700");

  while (card::SessionKeyCount(state()) < card::kMaxSessionKeys) SetKey(DeviceScope());
  // The loop above starts from the two keys the accepted cases left behind, which is why it asks
  // for the count instead of adding a fixed number. With the table full, one more key is refused.
  EXPECT_EQ(Sw(Send(kSetSymmetricKey, DeviceScope().U32(kSm4Ecb).U16(16).Raw(kKey)).sw), "6a84");
  state().Reset();
  EXPECT_EQ(card::SessionKeyCount(state()), 0u) << "a reset drops every key";
}

TEST_F(SymmetricCard, ImportedKeyIsTheOneWrappedForTheExchangeKey) {
  OpenContainer();
  const ref::KeyPair exchange = ref::GenerateKeyPair();
  // The exchange pair is written straight into the image, so the test knows the public half and
  // can wrap a key for it without asking the card.
  ASSERT_TRUE(image().SaveKeyPair(container_id(), store::KeyUsage::kExchange,
                                  {{exchange.d.begin(), exchange.d.end()},
                                   {exchange.x.begin(), exchange.x.end()},
                                   {exchange.y.begin(), exchange.y.end()}}));
  const std::vector<std::uint8_t> key = ref::RandomBytes(16);
  const ref::Ciphertext wrapped = ref::Encrypt(exchange.x, exchange.y, key);
  // The length field covers what follows it: 4 bytes for the 256, 32 each for x, y and the hash, 4
  // for the cipher's length, which makes 104, and then the cipher itself. A 16-byte key gives 120.
  // With 4 bytes of scope, the algorithm and the length field in front, the whole command is 132
  // bytes.
  auto import_data = [&](const ref::Ciphertext& c, std::uint32_t alg) {
    return Scope()
        .U32(alg)
        .U32(104 + static_cast<std::uint32_t>(c.cipher.size()))
        .U32(256)
        .Raw(c.x)
        .Raw(c.y)
        .Raw(c.hash)
        .U32(static_cast<std::uint32_t>(c.cipher.size()))
        .Raw(c.cipher);
  };
  const Response r = Send(kImportSessionKey, import_data(wrapped, kSm4Ecb));
  ASSERT_EQ(Sw(r.sw), "9000");
  const std::uint16_t key_id = static_cast<std::uint16_t>(BigEndian(r.data, 0, 2));
  ASSERT_EQ(Sw(Send(kEncryptInit, InitData(Scope(), key_id, kSm4Ecb, false)).sw), "9000");
  const std::vector<std::uint8_t> plain = ref::RandomBytes(48);
  const std::span<const std::uint8_t, 16> k(key.data(), 16);
  // The import returns only a key ID, so the key is proved by using it: the card's ciphertext must
  // equal OpenSSL's under the key that was wrapped. ECB uses no IV, so k merely fills that
  // argument.
  EXPECT_EQ(Send(kEncrypt, DataCommand(Scope(), key_id, plain)).data, ref::Sm4(true, false, false, k, k, plain));

  ref::Ciphertext altered = wrapped;
  altered.hash[0] ^= 1;
  // Correctly encrypted for the same exchange key, so it unwraps without error, and only the
  // length of the result is wrong.
  const ref::Ciphertext too_long = ref::Encrypt(exchange.x, exchange.y, ref::RandomBytes(17));
  struct Case {
    const char* name;
    Data data;
    const char* sw;
  };
  // The last case cuts the 132-byte command to 131, leaving its length fields promising more than
  // was sent.
  const Case cases[] = {
      {"altered C3", import_data(altered, kSm4Ecb), "6a80"},
      {"17-byte key", import_data(too_long, kSm4Ecb), "6a80"},
      {"SM1", import_data(wrapped, 0x00000101), "6a99"},
      {"one byte short", Data().Raw(std::span(import_data(wrapped, kSm4Ecb).bytes()).first(131)), "6700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(kImportSessionKey, c.data).sw), c.sw);
  }
  // The wrapped key is the one that was accepted above. Only the missing PIN differs.
  OpenContainer(false);
  EXPECT_EQ(Sw(Send(kImportSessionKey, import_data(wrapped, kSm4Ecb)).sw), "6982") << "the exchange key needs the PIN";
}

// One-shot and streamed over uneven whole-block pieces, both directions, both modes.
TEST_F(SymmetricCard, CipherEqualsOpenSslOneShotAndStreamed) {
  const std::uint16_t key_id = SetKey(DeviceScope());
  const std::vector<std::uint8_t> plain = ref::RandomBytes(16 * 13);
  for (bool cbc : {false, true}) {
    SCOPED_TRACE(cbc ? "CBC" : "ECB");
    // The key was loaded under the ECB identifier and is used for CBC as well: the mode comes from
    // the init, not from the key.
    const std::uint32_t alg = cbc ? kSm4Cbc : kSm4Ecb;
    const std::vector<std::uint8_t> expected = ref::Sm4(true, cbc, false, kKey, kIv, plain);
    for (bool decrypt : {false, true}) {
      SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
      // OpenSSL's ciphertext is the expected output when encrypting and the input when decrypting,
      // so each direction is checked without relying on the card's other one.
      const std::vector<std::uint8_t>& in = decrypt ? expected : plain;
      const std::vector<std::uint8_t>& out = decrypt ? plain : expected;
      const std::uint8_t init = decrypt ? kDecryptInit : kEncryptInit;
      // The IV is sent for ECB too, where it must be accepted and have no effect on the result.
      ASSERT_EQ(Sw(Send(init, InitData(DeviceScope(), key_id, alg, true)).sw), "9000");
      // Twice: a one-shot starts from the init's IV each time.
      for (int round = 0; round < 2; ++round) {
        const Response r = Send(decrypt ? kDecrypt : kEncrypt, DataCommand(DeviceScope(), key_id, in));
        ASSERT_EQ(Sw(r.sw), "9000");
        EXPECT_EQ(r.data, out);
      }
      // Streamed twice: the final sets the stream back to the init.
      for (int round = 0; round < 2; ++round) {
        std::vector<std::uint8_t> got;
        std::size_t offset = 0;
        // These pieces make 12 of the 13 blocks, so the final gets the last 16 bytes. The empty
        // piece must succeed without disturbing the chaining.
        for (std::size_t blocks : {1, 0, 4, 2, 5}) {
          const std::size_t size = blocks * 16;
          const Response r = Send(decrypt ? kDecryptUpdate : kEncryptUpdate,
                                  DataCommand(DeviceScope(), key_id, std::span(in).subspan(offset, size)));
          ASSERT_EQ(Sw(r.sw), "9000");
          // Only the joined output is compared, so the test does not fix how much each update
          // returns.
          got.insert(got.end(), r.data.begin(), r.data.end());
          offset += size;
        }
        const Response last = Send(decrypt ? kDecryptFinal : kEncryptFinal,
                                   DataCommand(DeviceScope(), key_id, std::span(in).subspan(offset)));
        ASSERT_EQ(Sw(last.sw), "9000");
        got.insert(got.end(), last.data.begin(), last.data.end());
        EXPECT_EQ(got, out);
      }
    }
  }
}

TEST_F(SymmetricCard, CipherRefusals) {
  const std::uint16_t key_id = SetKey(DeviceScope());
  const std::vector<std::uint8_t> block(16, 0x5A);
  // A key just loaded has no cipher state, so even a well-formed one-shot is refused.
  EXPECT_EQ(Sw(Send(kEncrypt, DataCommand(DeviceScope(), key_id, block)).sw), "6985") << "no init";
  ASSERT_EQ(Sw(Send(kDecryptInit, InitData(DeviceScope(), key_id, kSm4Ecb, false)).sw), "9000");
  EXPECT_EQ(Sw(Send(kEncryptUpdate, DataCommand(DeviceScope(), key_id, block)).sw), "6985") << "init was to decrypt";
  // The decrypt init is in force here, so these two refusals are about the length alone: neither a
  // partial block nor empty data is taken by the one-shot.
  EXPECT_EQ(Sw(Send(kDecrypt, DataCommand(DeviceScope(), key_id, std::span(block).first(15))).sw), "6700");
  EXPECT_EQ(Sw(Send(kDecrypt, DataCommand(DeviceScope(), key_id, {})).sw), "6700");

  struct Case {
    const char* name;
    Data data;
    const char* sw;
  };
  // Each case is a whole init of its own, and the refused ones differ in their status: 6a99 for
  // the algorithm, 6a80 for a bad parameter, 6700 for the length. In the last case the IV length
  // says 17 while 24 bytes follow, which leaves 7 for two fields that need 8.
  const Case cases[] = {
      {"CBC without IV", InitData(DeviceScope(), key_id, kSm4Cbc, false), "6a80"},
      {"CFB", InitData(DeviceScope(), key_id, 0x00000404, true), "6a99"},
      {"MAC identifier", InitData(DeviceScope(), key_id, kSm4Mac, true), "6a99"},
      {"SM1", InitData(DeviceScope(), key_id, 0x00000102, true), "6a99"},
      {"padding type 2", InitData(DeviceScope(), key_id, kSm4Ecb, false, 2), "6a80"},
      {"padding type 1 (kept, not applied)", InitData(DeviceScope(), key_id, kSm4Ecb, false, 1), "9000"},
      {"IV length beyond the data", Data().Raw(DeviceScope()).U16(key_id).U32(kSm4Cbc).U16(17).Raw(kIv).U32(0).U32(0),
       "6700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sw(Send(kEncryptInit, c.data).sw), c.sw);
  }
}

TEST_F(SymmetricCard, MacIsTheLastCbcBlockOneShotAndStreamed) {
  const std::uint16_t key_id = SetKey(DeviceScope(), kSm4Mac);
  const std::vector<std::uint8_t> data = ref::RandomBytes(16 * 9);
  for (bool with_iv : {true, false}) {
    SCOPED_TRACE(with_iv ? "IV" : "zero IV");
    // An init without an IV must give the same MAC as one with 16 zero bytes.
    const std::array<std::uint8_t, 16> iv = with_iv ? kIv : std::array<std::uint8_t, 16>{};
    const auto expected = ref::Sm4CbcMac(kKey, iv, data, false);
    ASSERT_EQ(Sw(Send(kMacInit, InitData(DeviceScope(), key_id, kSm4Mac, with_iv)).sw), "9000");
    for (int round = 0; round < 2; ++round) {
      const Response r = Send(kMac, DataCommand(DeviceScope(), key_id, data));
      ASSERT_EQ(Sw(r.sw), "9000");
      EXPECT_EQ(ToHex(r.data), ToHex(expected));
    }
    // With 0 the final carries no data, so the card must still have the last block's result from
    // the updates. With 1 the final brings the last block itself. The updates then cover 144 or
    // 128 of the 144 bytes.
    for (std::size_t final_blocks : {0, 1}) {
      SCOPED_TRACE(final_blocks);
      const std::size_t streamed = data.size() - final_blocks * 16;
      std::size_t offset = 0;
      for (std::size_t blocks : {2, 0, 3}) {
        ASSERT_EQ(Sw(Send(kMacUpdate, DataCommand(DeviceScope(), key_id, std::span(data).subspan(offset, blocks * 16))).sw),
                  "9000");
        offset += blocks * 16;
      }
      // The three pieces above make 80 bytes, so this update sends the other 64 or 48.
      ASSERT_EQ(Sw(Send(kMacUpdate, DataCommand(DeviceScope(), key_id, std::span(data).subspan(offset, streamed - offset))).sw),
                "9000");
      const Response r = Send(kMacFinal, DataCommand(DeviceScope(), key_id, std::span(data).subspan(streamed)));
      ASSERT_EQ(Sw(r.sw), "9000");
      EXPECT_EQ(ToHex(r.data), ToHex(expected));
    }
  }
  // The last final set the stream back to its init, so no block has come in since. An empty final
  // is accepted only after updates that carried data, as in the loop above.
  EXPECT_EQ(Sw(Send(kMacFinal, DataCommand(DeviceScope(), key_id, {})).sw), "6700") << "a MAC of nothing";
  EXPECT_EQ(Sw(Send(kMacUpdate, DataCommand(DeviceScope(), key_id, std::span(data).first(5))).sw), "6700");
  // The key itself was loaded for MAC, yet the init is refused: the identifier sent with the init
  // is checked on its own.
  EXPECT_EQ(Sw(Send(kMacInit, InitData(DeviceScope(), key_id, kSm4Ecb, true)).sw), "6a99") << "not a MAC identifier";
  // A second key is needed because the first has had an init. The refusal shows that an init holds
  // for its own key and not for the whole card.
  const std::uint16_t fresh = SetKey(DeviceScope(), kSm4Mac);
  EXPECT_EQ(Sw(Send(kMac, DataCommand(DeviceScope(), fresh, data)).sw), "6985") << "no init";
}

TEST_F(SymmetricCard, DigestEqualsOpenSslWithAndWithoutZ) {
  EXPECT_EQ(Sw(Send(kDigest, ref::AsBytes("abc")).sw), "6985") << "no init";
  const ref::KeyPair signer = ref::GenerateKeyPair();
  const std::span<const std::uint8_t> id = ref::AsBytes(ref::kDefaultId);
  const std::vector<std::uint8_t> message = ref::RandomBytes(1000);
  struct Case {
    const char* name;
    Data init;
    ref::Bytes32 expected;
  };
  // Empty init data asks for a plain digest. A public key, the ID's length and the ID make the
  // card hash Z ahead of the message.
  const Case cases[] = {
      {"plain", Data(), ref::Sm3(message)},
      {"with Z", Data().PublicKey(signer.x, signer.y).U32(static_cast<std::uint32_t>(id.size())).Raw(id),
       ref::Sm3WithZ(signer.x, signer.y, id, message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One init serves all four digests below. The second round of each kind would fail if a
    // one-shot or a final left data behind or dropped Z.
    ASSERT_EQ(Sw(Send(kDigestInit, c.init, 0, 1).sw), "9000");
    for (int round = 0; round < 2; ++round) {
      const Response r = Send(kDigest, message);
      ASSERT_EQ(Sw(r.sw), "9000");
      EXPECT_EQ(ToHex(r.data), ToHex(c.expected));
    }
    for (int round = 0; round < 2; ++round) {
      std::size_t offset = 0;
      // The pieces are chosen around SM3's 64-byte block: 1 and 63 fill one exactly, 64 is a whole
      // one, and 500 ends inside a block. They make 628 bytes, and the update after the loop sends
      // the remaining 372.
      for (std::size_t piece : {1, 0, 63, 64, 500}) {
        ASSERT_EQ(Sw(Send(kDigestUpdate, std::span(message).subspan(offset, piece)).sw), "9000");
        offset += piece;
      }
      ASSERT_EQ(Sw(Send(kDigestUpdate, std::span(message).subspan(offset)).sw), "9000");
      const Response r = Send(kDigestFinal, {});
      ASSERT_EQ(Sw(r.sw), "9000");
      EXPECT_EQ(ToHex(r.data), ToHex(c.expected));
    }
  }
  Bytes32 off_curve = signer.y;
  // Flipping the lowest bit of y takes the point off the curve while keeping its length right.
  off_curve[31] ^= 1;
  // The ID's length says 1 but two bytes follow. The point is bad as well, so 6700 shows that the
  // length is checked before the point. The next command has the right length and gets 6a80 for
  // the point.
  EXPECT_EQ(Sw(Send(kDigestInit, Data().PublicKey(signer.x, off_curve).U32(1).U16(0x4100).bytes(), 0, 1).sw), "6700");
  EXPECT_EQ(Sw(Send(kDigestInit, Data().PublicKey(signer.x, off_curve).U32(1).Raw(id.first(1)), 0, 1).sw), "6a80");
  // Here the point is the signer's real one, so the refusal comes from the 512 in the field ahead
  // of x.
  EXPECT_EQ(Sw(Send(kDigestInit, Data().U32(512).Raw(signer.x).Raw(signer.y).U32(1).Raw(id.first(1)), 0, 1).sw),
            "6a80");
}

}  // namespace
}  // namespace vkey::test
