// The four secure-messaging frames against frames laid out here from the layout, with OpenSSL's
// SM4 and SHA-1: header, Lc, encrypted block, MAC.
#include <gtest/gtest.h>

#include <string>

#include "crypto/secure_messaging.h"
#include "openssl_reference.h"
#include "support/hex.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::ToHex;

// Builds the expected frames from their parts and compares them as hex text with what the
// library's builders wrote. PinKeyOf turns a PIN into an SM4 key, PinBlockOf lays out the
// plaintext for a new PIN and Ecb encrypts it. MacOf runs last, over the finished command, so it
// covers the header and the application ID as well as the encrypted block. The challenge enters
// the PIN change, unblock and device key frames solely as the IV of that MAC, while the verify
// frame encrypts it instead and has no MAC.
Bytes PinKeyOf(const std::string& pin) {
  Bytes digest = testing::OpenSslSha1(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  digest.resize(16);
  return digest;
}

// Byte 0 is the length, byte 1 stays zero, the content starts at byte 2 and 80 follows it. Content
// may be at most 13 bytes: 13 + 2 = 15 puts the 80 on the last byte of the block.
Bytes PinBlockOf(const Bytes& content) {
  Bytes block(16, 0);
  block[0] = static_cast<std::uint8_t>(content.size());
  std::copy(content.begin(), content.end(), block.begin() + 2);
  block[content.size() + 2] = 0x80;
  return block;
}

// The MAC input padded with 80 and zeros to 32 bytes, SM4-CBC, first 4 bytes of block 2.
Bytes MacOf(const Bytes& key, const Bytes& challenge, Bytes input) {
  // Input must be at most 31 bytes, or the resize would cut it. The commands here are 23 bytes (7
  // + 16) and 25 bytes (7 + 2 + 16), so both fill exactly two blocks once padded.
  input.push_back(0x80);
  input.resize(32, 0);
  const Bytes cbc = testing::OpenSslSm4(true, key, challenge, input);
  // Block 2 is chained on block 1, so these four bytes depend on the whole input and on the
  // challenge.
  return Bytes(cbc.begin() + 16, cbc.begin() + 20);
}

Bytes Ecb(const Bytes& key, const Bytes& block) { return testing::OpenSslSm4(true, key, {}, block); }


// Eight challenge bytes filled up with zeros to the 16 that the CBC IV needs. The verify test
// takes the first eight alone.
const Bytes kChallenge = Hex("A1 B2 C3 D4 E5 F6 07 18 00 00 00 00 00 00 00 00");
const Bytes kOtherChallenge = Hex("11 22 33 44 55 66 77 88 00 00 00 00 00 00 00 00");
const Bytes kApplicationId = Hex("01 02");

// S16 and S2 give fixed-size views without copying, so the vector must hold at least that many
// bytes and outlive the span.
std::span<const std::uint8_t, 16> S16(const Bytes& b) { return std::span<const std::uint8_t, 16>(b.data(), 16); }
std::span<const std::uint8_t, 2> S2(const Bytes& b) { return std::span<const std::uint8_t, 2>(b.data(), 2); }

TEST(PinBlock, LayoutForShortAndLongestContent) {
  PinBlock block;
  const std::string six = "123456";
  ASSERT_TRUE(MakePinBlock(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(six.data()), 6), block));
  EXPECT_EQ(ToHex(block), "06 00 31 32 33 34 35 36 80 00 00 00 00 00 00 00");
  const std::string thirteen = "ABCDEFGHIJKLM";
  ASSERT_TRUE(MakePinBlock(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(thirteen.data()), 13), block));
  // The longest content that fits: 0D is 13, and the 80 marker lands on byte 15 with no zeros
  // after it.
  EXPECT_EQ(ToHex(block), "0D 00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 80");
  const std::string fourteen = "ABCDEFGHIJKLMN";
  // Fourteen characters would need 2 + 14 + 1 = 17 bytes. The refusal also wipes the block, which
  // still held the thirteen-character layout from the call before.
  EXPECT_FALSE(MakePinBlock(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(fourteen.data()), 14), block));
  EXPECT_EQ(ToHex(block), ToHex(Bytes(16, 0)));
}

TEST(PinKey, IsTheFirst16BytesOfTheSha1OfThePin) {
  const PinKey key = DerivePinKey("12345678");
  EXPECT_EQ(ToHex(key), ToHex(PinKeyOf("12345678")));
}

TEST(SecureMessagingFrames, ChangeDevAuthKey) {
  const Bytes current = Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes new_key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  std::array<std::uint8_t, kChangeDevAuthKeyFrameSize> frame{};
  BuildChangeDevAuthKeyCommand(frame, S16(current), S16(new_key), S16(kChallenge));
  // The new key travels encrypted under the current one. The last header byte, 14, is 20: the 16
  // encrypted bytes plus the 4 of the MAC that follows.
  const Bytes apdu = Concat({Hex("84 12 00 02 00 00 14"), Ecb(current, new_key)});
  // 1B is 27: 7 header bytes, 16 encrypted and 4 of MAC. The three bytes in front of it bring the
  // frame to 30.
  const Bytes expected = Concat({Hex("12 00 1B"), apdu, MacOf(current, kChallenge, apdu)});
  EXPECT_EQ(ToHex(frame), ToHex(expected));
  EXPECT_EQ(expected.size(), 30u);
}

TEST(SecureMessagingFrames, ChangeAndUnblockPin) {
  struct Case {
    const char* name;
    bool unblock;
    std::uint8_t pin_type;
    std::string key_pin, block_pin;
    const char* header;
  };
  // The PIN type shows up as the fourth header byte, 01 for user and 00 for admin. The unblock
  // call takes no type, so pin_type is unused in that row. The closing 16 is 22: 2 for the
  // application ID, 16 encrypted and 4 of MAC.
  const Case cases[] = {
      {"change user PIN", false, 1, "123456", "654321", "84 16 00 01 00 00 16"},
      {"change admin PIN, 13 characters", false, 0, "ABCDEFGHIJKLM", "NOPQRSTUVWXYZ", "84 16 00 00 00 00 16"},
      {"change with an empty old PIN", false, 1, "", "abcdef", "84 16 00 01 00 00 16"},
      {"unblock", true, 0, "admin-pin", "newuser1", "84 1A 00 00 00 00 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kChangePinFrameSize> frame{};
    const bool built = c.unblock ? BuildUnblockPinCommand(frame, S2(kApplicationId), S16(kChallenge), c.key_pin, c.block_pin)
                                 : BuildChangePinCommand(frame, S2(kApplicationId), S16(kChallenge), c.pin_type,
                                                         c.key_pin, c.block_pin);
    ASSERT_TRUE(built);
    // One PIN supplies the key for both the encryption and the MAC, and the other is what gets
    // encrypted. An empty old PIN still gives a full key, since SHA-1 of no bytes is 20 bytes long
    // like any other digest.
    const Bytes key = PinKeyOf(c.key_pin);
    const Bytes block = PinBlockOf(Bytes(c.block_pin.begin(), c.block_pin.end()));
    const Bytes apdu = Concat({Hex(c.header), kApplicationId, Ecb(key, block)});
    const Bytes expected = Concat({Hex("12 00 1D"), apdu, MacOf(key, kChallenge, apdu)});
    EXPECT_EQ(ToHex(frame), ToHex(expected));
  }
}

TEST(SecureMessagingFrames, ADifferentChallengeChangesOnlyTheMac) {
  std::array<std::uint8_t, kChangePinFrameSize> first{}, second{};
  ASSERT_TRUE(BuildChangePinCommand(first, S2(kApplicationId), S16(kChallenge), 1, "123456", "abcdefgh"));
  ASSERT_TRUE(BuildChangePinCommand(second, S2(kApplicationId), S16(kOtherChallenge), 1, "123456", "abcdefgh"));
  // The frames are split four bytes from the end, where the MAC begins. What comes before is ECB
  // under the same key, so the challenge has no part in it.
  EXPECT_EQ(ToHex(Bytes(first.begin(), first.end() - 4)), ToHex(Bytes(second.begin(), second.end() - 4)));
  EXPECT_NE(ToHex(Bytes(first.end() - 4, first.end())), ToHex(Bytes(second.end() - 4, second.end())));
}

TEST(SecureMessagingFrames, VerifyPinCarriesTheChallengeAndNoMac) {
  std::array<std::uint8_t, kVerifyPinFrameSize> frame{};
  ASSERT_TRUE(BuildVerifyPinCommand(frame, S2(kApplicationId),
                                    std::span<const std::uint8_t, 8>(kChallenge.data(), 8), 1, "12345678"));
  // The plaintext has the PIN block layout, but with the 8 challenge bytes as content: 2 + 8 + 6 =
  // 16. The PIN takes part just as the source of the key.
  const Bytes block = Concat({Hex("08 00"), Bytes(kChallenge.begin(), kChallenge.begin() + 8), Hex("80 00 00 00 00 00")});
  // 19 is 25 bytes after the prefix (7 + 2 + 16) and 12 is 18 bytes of data (2 + 16), neither
  // leaving room for a MAC.
  const Bytes expected = Concat({Hex("12 00 19 80 18 00 01 00 00 12"), kApplicationId, Ecb(PinKeyOf("12345678"), block)});
  EXPECT_EQ(ToHex(frame), ToHex(expected));
  EXPECT_EQ(expected.size(), 28u);
}

TEST(SecureMessagingFrames, PinsLongerThan13CharactersBuildNothing) {
  std::array<std::uint8_t, kChangePinFrameSize> frame{};
  // The limit holds for the PIN that becomes the key too, although a hash would accept any length.
  // The calls therefore put the 14-character PIN first in one position and then in the other.
  EXPECT_FALSE(BuildChangePinCommand(frame, S2(kApplicationId), S16(kChallenge), 1, "12345678901234", "123456"));
  EXPECT_FALSE(BuildChangePinCommand(frame, S2(kApplicationId), S16(kChallenge), 1, "123456", "12345678901234"));
  EXPECT_FALSE(BuildUnblockPinCommand(frame, S2(kApplicationId), S16(kChallenge), "12345678901234", "123456"));
  std::array<std::uint8_t, kVerifyPinFrameSize> verify{};
  EXPECT_FALSE(BuildVerifyPinCommand(verify, S2(kApplicationId),
                                     std::span<const std::uint8_t, 8>(kChallenge.data(), 8), 1, "12345678901234"));
}

}  // namespace
}  // namespace qvskf
