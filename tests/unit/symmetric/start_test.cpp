// Starting an encryption, a decryption or a MAC: the frames, the order of checks, what the slot
// keeps, and the calls that trace no error tip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/symmetric/symmetric_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::Pattern;
using testing::Repeat;
using testing::ToHex;

// Drives SKF_EncryptInit, SKF_DecryptInit and SKF_MacInit, and the data calls after them, against
// a recording device. Each test loads a key through the fixture, makes its calls, then compares
// return codes, the frames the device recorded and the slots inside the node. A response queued on
// the device replaces the answer to one command, which is how card refusals and odd answer lengths
// arise. Data calls need a successful start first, and ClearRecord drops frames that would
// otherwise be counted.
class StartTest : public testing::SymmetricTest {};

// The command data is 20 bytes plus the IV: 4 of scope, 2 of key ID, 4 holding the algorithm, 2 of
// IV length, the IV, then 4 of padding type and 4 of feedback length, numbers high byte first. A
// 16-byte IV gives 36 data bytes and a frame of 46.
TEST_F(StartTest, StartFramesCarryTheKeysIdentifierAndTheIv) {
  struct Case {
    const char* name;
    ULONG alg;
    std::uint8_t ins;
    ULONG iv_length;
  };
  const Case cases[] = {
      {"encrypt, 16-byte IV", SGD_SM4_CBC, 0xA4, 16},
      {"decrypt, 16-byte IV", SGD_SM1_ECB, 0xAC, 16},
      {"MAC, no IV", SGD_SM4_MAC, 0xBC, 0},
      {"MAC, 32-byte IV", SGD_SM1_MAC, 0xBC, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE key = LoadKey(c.alg);
    BLOCKCIPHERPARAM param = Param(1, c.iv_length);
    param.FeedBitLen = 0x01020304;
    HANDLE mac = nullptr;
    ULONG rv = 0;
    if (c.ins == 0xA4) rv = SKF_EncryptInit(key, param);
    if (c.ins == 0xAC) rv = SKF_DecryptInit(key, param);
    if (c.ins == 0xBC) rv = SKF_MacInit(key, &param, &mac);
    ASSERT_EQ(rv, SAR_OK);
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::size_t lc = 20 + c.iv_length;
    // The two bytes after 12 count all that follows them: lc data bytes plus 7 for class,
    // instruction, two parameter bytes and a three-byte length. For lc = 36 that is 43.
    const Bytes expected = Concat({Hex("12"), Bytes{0x00, static_cast<std::uint8_t>(lc + 7)}, Hex("80"),
                                   Bytes{c.ins}, Hex("00 00 00 00"), Bytes{static_cast<std::uint8_t>(lc)},
                                   Hex("00 00 00 00 4B 31 00 00"), Bytes{static_cast<std::uint8_t>(c.alg >> 8),
                                                                         static_cast<std::uint8_t>(c.alg)},
                                   Hex("00"), Bytes{static_cast<std::uint8_t>(c.iv_length)},
                                   Pattern(0xE0, c.iv_length), Hex("00 00 00 01 01 02 03 04")});
    EXPECT_EQ(sent[0].size(), 30 + c.iv_length);
    EXPECT_EQ(ToHex(sent[0]), ToHex(expected));
    if (c.ins == 0xBC) {
      EXPECT_EQ(mac, CurrentHandle(node(), HandleKind::kMac));
      EXPECT_TRUE(node().slots.mac.IsLive());
      EXPECT_EQ(node().slots.mac.device, &node());
      EXPECT_EQ(node().slots.mac.padding_type, 1u);
    } else {
      EXPECT_EQ(node().slots.key.padding_type, 1u);
    }
  }
}

// The container is opened after the start, yet the data frame carries its 03 04 in the last two
// scope bytes. Scope bytes saved by the start would fail here.
TEST_F(StartTest, TheScopeIsTakenWhenEachCommandIsBuilt) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param(0)), SAR_OK);
  OpenContainerSlot(0x0304);
  Bytes data = Pattern(0x00, 16);
  Bytes out(16);
  ULONG length = 16;
  device().ClearRecord();
  ASSERT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &length), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(ToHex(Sent()[0]), ToHex(testing::KeyDataFrame(0xA6, Hex("01 02 03 04"), Hex("4B 31"), data, true)));
}

// Each row breaks one condition, and both cipher starts must refuse it with the same code before
// anything is sent.
TEST_F(StartTest, CipherStartChecksInOrder) {
  HANDLE ecb = LoadKey(SGD_SM4_ECB);
  int foreign = 0;
  struct Case {
    const char* name;
    HANDLE key;
    BLOCKCIPHERPARAM param;
    ULONG key_alg;   // written into the slot before the call
    ULONG expected;
  };
  BLOCKCIPHERPARAM long_iv = Param(0, 33);
  BLOCKCIPHERPARAM odd_padding = Param(2);
  const Case cases[] = {
      {"null key", nullptr, Param(0), SGD_SM4_ECB, SAR_INVALIDHANDLEERR},
      {"not a key slot", &foreign, Param(0), SGD_SM4_ECB, SAR_INVALIDHANDLEERR},
      {"IV of 33 bytes", ecb, long_iv, SGD_SM4_ECB, SAR_INVALIDPARAMERR},
      {"padding type 2", ecb, odd_padding, SGD_SM4_ECB, SAR_INVALIDPARAMERR},
      {"SSF33 key", ecb, Param(0), SGD_SSF33_ECB, SAR_KEYINFOTYPEERR},
      {"MAC key", ecb, Param(0), SGD_SM4_MAC, SAR_INVALIDPARAMERR},
      {"CFB key", ecb, Param(0), SGD_SM4_CFB, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwriting the algorithm in the slot lets one loaded key stand for several key types.
    node().slots.key.alg_id = c.key_alg;
    EXPECT_EQ(SKF_EncryptInit(c.key, c.param), c.expected);
    EXPECT_EQ(SKF_DecryptInit(c.key, c.param), c.expected);
    EXPECT_TRUE(Sent().empty());
  }
  // A closed key's slot has no tag.
  node().slots.key.alg_id = SGD_SM4_ECB;
  ASSERT_EQ(SKF_CloseHandle(ecb), SAR_OK);
  device().ClearRecord();
  EXPECT_EQ(SKF_EncryptInit(ecb, Param(0)), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
}

// Five bytes are pending with padding type 1 when the card refuses a decryption start with padding
// type 0. The slot must still describe the encryption, so a start may store its new state only
// after the card has accepted it.
TEST_F(StartTest, AFailedStartLeavesTheStreamingState) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param(1)), SAR_OK);
  Bytes data = Pattern(0x00, 5);
  ULONG length = 16;
  Bytes out(16);
  ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 5, out.data(), &length), SAR_OK);
  const KeySlot before = node().slots.key;
  device().QueueResponse(0x6A80);
  EXPECT_EQ(SKF_DecryptInit(key, Param(0)), 0x00006A80u);
  EXPECT_EQ(std::memcmp(&node().slots.key, &before, sizeof before), 0);
  // A successful start empties the pending block.
  ASSERT_EQ(SKF_DecryptInit(key, Param(0)), SAR_OK);
  EXPECT_EQ(node().slots.key.pending_count, 0);
  EXPECT_EQ(node().slots.key.padding_type, 0u);
  EXPECT_EQ(ToHex(Bytes(node().slots.key.pending_block, node().slots.key.pending_block + 16)), ToHex(Repeat(0, 16)));
}

// The parameters come by pointer here, so null has its own row and gives the same code as an
// unsuitable mode.
TEST_F(StartTest, MacStartChecksInOrder) {
  HANDLE key = LoadKey(SGD_SM4_MAC);
  BLOCKCIPHERPARAM good = Param(0);
  BLOCKCIPHERPARAM long_iv = Param(0, 33);
  BLOCKCIPHERPARAM odd_padding = Param(2);
  HANDLE mac = nullptr;
  int foreign = 0;
  struct Case {
    const char* name;
    HANDLE key;
    BLOCKCIPHERPARAM* param;
    HANDLE* out;
    ULONG key_alg;
    ULONG expected;
  };
  const Case cases[] = {
      {"null key", nullptr, &good, &mac, SGD_SM4_MAC, SAR_INVALIDHANDLEERR},
      {"not a key slot", &foreign, &good, &mac, SGD_SM4_MAC, SAR_INVALIDHANDLEERR},
      {"SSF33 key", key, &good, &mac, SGD_SSF33_MAC, SAR_KEYINFOTYPEERR},
      {"ECB key", key, &good, &mac, SGD_SM4_ECB, SAR_INVALIDPARAMERR},
      {"null parameters", key, nullptr, &mac, SGD_SM4_MAC, SAR_INVALIDPARAMERR},
      {"null out-parameter", key, &good, nullptr, SGD_SM4_MAC, SAR_INVALIDPARAMERR},
      {"IV of 33 bytes", key, &long_iv, &mac, SGD_SM4_MAC, SAR_INVALIDPARAMERR},
      {"padding type 2", key, &odd_padding, &mac, SGD_SM4_MAC, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node().slots.key.alg_id = c.key_alg;
    EXPECT_EQ(SKF_MacInit(c.key, c.param, c.out), c.expected);
    EXPECT_TRUE(Sent().empty());
    // A refused start must leave no live MAC slot, whether the refusal is local, as here, or comes
    // from the card, as below.
    EXPECT_FALSE(node().slots.mac.IsLive());
  }
  node().slots.key.alg_id = SGD_SM4_MAC;
  device().QueueResponse(0x6A80);
  EXPECT_EQ(SKF_MacInit(key, &good, &mac), 0x00006A80u);
  EXPECT_FALSE(node().slots.mac.IsLive());
}

// For a closed key the starts return SAR_INVALIDHANDLEERR, but the data calls return
// SAR_KEYINFOTYPEERR, because the family test is the one that fails. Null and device handles still
// give SAR_INVALIDHANDLEERR.
TEST_F(StartTest, DataCallsOnAClosedKeyFailTheFamilyTest) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param(1)), SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
  device().ClearRecord();
  testing::LogCapture log;
  Bytes data = Pattern(0x00, 16);
  Bytes out(32);
  ULONG length = 32;
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 16, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_EncryptFinal(key, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_DecryptFinal(key, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_Decrypt(key, data.data(), 16, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 16, out.data(), &length), SAR_KEYINFOTYPEERR);
  EXPECT_TRUE(Sent().empty());
  // Only the two decryption data calls write an error tip for it.
  const std::string text = log.Contents();
  for (const char* name : {"SKF_Encrypt", "SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_DecryptFinal"}) {
    SCOPED_TRACE(name);
    // The closing bracket is part of the search text, since a bare SKF_Encrypt would also match
    // SKF_EncryptUpdate and SKF_EncryptFinal.
    EXPECT_EQ(text.find(std::string("<") + name + ">:"), std::string::npos);
  }
  for (const char* name : {"SKF_Decrypt", "SKF_DecryptUpdate"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find(std::string("<") + name + ">:"), std::string::npos);
  }
  // A handle that is no key slot at all.
  EXPECT_EQ(SKF_Encrypt(nullptr, data.data(), 16, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DecryptFinal(hdev_, out.data(), &length), SAR_INVALIDHANDLEERR);
}

// Sixteen bytes with padding type 1 need a further whole pad block, hence 32. The length passed in
// is 0, so a null output must skip the room check.
TEST_F(StartTest, SizeQueriesWriteNoEndBanner) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param(1)), SAR_OK);
  testing::LogCapture log;
  Bytes data = Pattern(0x00, 16);
  ULONG length = 0;
  ASSERT_EQ(SKF_Encrypt(key, data.data(), 16, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 32u);
  const std::string text = log.Contents();
  EXPECT_NE(text.find("SKF_Encrypt Start!"), std::string::npos);
  EXPECT_EQ(text.find("SKF_Encrypt End!"), std::string::npos);
}

// The room is the length worked out before sending, not the 64 bytes the caller offers: 16 input
// bytes without padding allow 16, so an answer of 17 is refused. The 0xEE fill shows that the
// first byte was not overwritten.
TEST_F(StartTest, AnswersLongerThanTheRoomAreRefusedAndNotCopied) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param(0)), SAR_OK);
  Bytes data = Pattern(0x00, 16);
  Bytes out(64, 0xEE);
  ULONG length = 64;
  device().QueueResponse(0x9000, Pattern(0x80, 17));
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE);
  // An unpadded final has room for nothing.
  length = 64;
  device().QueueResponse(0x9000, Pattern(0x80, 1));
  EXPECT_EQ(SKF_EncryptFinal(key, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE);
  // A card error passes through, the length keeps what was set before sending.
  length = 64;
  device().QueueResponse(0x6A80);
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), &length), 0x00006A80u);
  EXPECT_EQ(length, 16u);
  // A decryption whose card returns fewer bytes than it was given reports only those.
  ASSERT_EQ(SKF_DecryptInit(key, Param(0)), SAR_OK);
  device().QueueResponse(0x9000, Pattern(0x80, 8));
  length = 64;
  EXPECT_EQ(SKF_Decrypt(key, data.data(), 16, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 8)), ToHex(Pattern(0x80, 8)));
}

// SKF_Mac copies the 4 bytes the card gave but leaves the length at 16, and the fifth byte keeps
// its fill. SKF_MacFinal sets the length to 4.
TEST_F(StartTest, TheMacLengthFollowsTheCardAtTheFinalOnly) {
  HANDLE key = LoadKey(SGD_SM4_MAC);
  BLOCKCIPHERPARAM param = Param(1);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  Bytes data = Pattern(0x00, 16);
  Bytes out(16, 0xEE);
  ULONG length = 16;
  device().QueueResponse(0x9000, Hex("01 02 03 04"));
  ASSERT_EQ(SKF_Mac(mac, data.data(), 16, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 5)), "01 02 03 04 EE");
  device().QueueResponse(0x9000, Hex("05 06 07 08"));
  length = 16;
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 4u);
  device().QueueResponse(0x9000, Pattern(0x80, 17));
  length = 16;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  // 0x05 is left from the previous final, so the 17-byte answer was not copied over it.
  EXPECT_EQ(out[0], 0x05);
  // MAC calls check their input before the handle.
  EXPECT_EQ(SKF_Mac(nullptr, nullptr, 16, out.data(), &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacUpdate(nullptr, data.data(), 32769), SAR_INDATALENERR);
  EXPECT_EQ(SKF_MacUpdate(nullptr, data.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), nullptr), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace qvskf
