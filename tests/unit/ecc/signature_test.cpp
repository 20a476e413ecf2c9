// The SM2 signature exports against the scripted key: the exact commands, the private key kept
// out of the log, the blobs written back, and the two verify exports' difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ecc_test_support.h"

namespace qvskf::testing {
namespace {

using SignatureTest = EccTest;

// Hex as the log writes it: upper case, no blanks.
std::string LogHex(const Bytes& bytes) {
  std::string hex = ToHex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

// The blob as both sign exports write it: each 64-byte field has a zero first half and the value
// in its last 32 bytes.
Bytes SignatureBlobBytes(std::uint8_t r_first, std::uint8_t s_first) {
  return Concat({Bytes(32, 0), Seq(r_first, 32), Bytes(32, 0), Seq(s_first, 32)});
}

// This answer has 4 bytes ahead of r and s, which must be skipped: r starts at offset 4 and s at
// 36. The digest follows the scope bytes with no length of its own, unlike in the external-key
// command.
TEST_F(SignatureTest, SignWithContainerKey) {
  const Bytes digest = Seq(0x90, 32);
  device().QueueResponse(0x9000, Concat({Hex("01 02 03 04"), Seq(0x10, 32), Seq(0x50, 32)}));
  ECCSIGNATUREBLOB sig;
  // Starting from 0xCC shows that the zero first halves of r and s are written by the export.
  std::memset(&sig, 0xCC, sizeof sig);
  ASSERT_EQ(SKF_ECCSignData(container_, const_cast<BYTE*>(digest.data()), 32, &sig), SAR_OK);
  EXPECT_EQ(ToHex(OnlyFrame()), ToHex(Frame("80 74 02 00", Concat({ScopeBytes(), digest}), 0x0000)));
  EXPECT_EQ(ToHex(BytesOf(&sig, sizeof sig)), ToHex(SignatureBlobBytes(0x10, 0x50)));
}

// Here the answer is r and s alone, 64 bytes with nothing ahead of them. The request carries the
// key's bit length, the 32 key bytes, the digest length 00 00 00 20 and the digest.
TEST_F(SignatureTest, SignWithExternalKeyLogsTheKeyAsZeros) {
  LogCapture log;
  const Bytes digest = Seq(0x90, 32);
  ECCPRIVATEKEYBLOB key = PrivateKey(0xA0);
  device().QueueResponse(0x9000, Concat({Seq(0x10, 32), Seq(0x50, 32)}));
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0xCC, sizeof sig);
  ASSERT_EQ(SKF_ExtECCSign(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig), SAR_OK);

  const Bytes sent = Frame("80 7E 00 00", Concat({Hex("00 00 01 00"), Seq(0xA0, 32), Hex("00 00 00 20"), digest}), 0x0000);
  EXPECT_EQ(ToHex(OnlyFrame()), ToHex(sent));
  EXPECT_EQ(ToHex(BytesOf(&sig, sizeof sig)), ToHex(SignatureBlobBytes(0x10, 0x50)));

  Bytes logged = sent;
  std::fill(logged.begin() + 14, logged.begin() + 46, 0);  // the private key's 32 bytes
  const std::string text = log.Contents();
  EXPECT_NE(text.find(LogHex(logged)), std::string::npos);
  // Finding the masked frame does not rule out a second, unmasked copy elsewhere in the log, so
  // the raw key bytes are searched for as well.
  EXPECT_EQ(text.find(LogHex(Seq(0xA0, 32))), std::string::npos);
}

// Both verify exports send the same 168 data bytes; the first halves of the key and signature
// fields (filler here) are neither read nor sent.
TEST_F(SignatureTest, VerifySendsTheSameCommandFromBothExports) {
  const Bytes digest = Seq(0x90, 32);
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  ECCSIGNATUREBLOB sig = Signature(0x60, 0x80);
  // The 168 bytes are 4 of bit length, 64 of public key, 4 of digest length, 32 of digest and 64
  // of signature. No data is expected back, so the frame has no Le.
  const Bytes data = Concat({Hex("00 00 01 00"), Seq(0x20, 32), Seq(0x40, 32), Hex("00 00 00 20"), digest,
                             Seq(0x60, 32), Seq(0x80, 32)});
  ASSERT_EQ(data.size(), 168u);
  const Bytes expected = Frame("80 76 00 00", data, std::nullopt);
  using Verify = ULONG (*)(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*);
  struct Case {
    const char* name;
    Verify verify;
  };
  for (const Case& c : {Case{"SKF_ECCVerify", SKF_ECCVerify}, Case{"SKF_ExtECCVerify", SKF_ExtECCVerify}}) {
    SCOPED_TRACE(c.name);
    // The previous export left two frames in the record, one per verify call, and OnlyFrame needs
    // exactly one.
    device().ClearRecord();
    EXPECT_EQ(c.verify(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig), SAR_OK);
    EXPECT_EQ(ToHex(OnlyFrame()), ToHex(expected));
    // A signature that does not verify is the card's status word, unchanged.
    device().QueueResponse(0x6A80);
    EXPECT_EQ(c.verify(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig), 0x00006A80u);
  }
}

// Both exports return the same code and send nothing. They differ only in the log: SKF_ECCVerify
// writes its start banner but no error tip, while SKF_ExtECCVerify writes a tip that contains the
// code in hex.
TEST_F(SignatureTest, OnlyTheExtVerifyTipsADisconnectedDevice) {
  const Bytes digest = Seq(0x90, 32);
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  ECCSIGNATUREBLOB sig = Signature(0x60, 0x80);
  // Clearing the marker is what makes the node count as disconnected. The handle itself stays the
  // same.
  node().connection_marker = 0;
  LogCapture log;
  EXPECT_EQ(SKF_ECCVerify(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig), SAR_DEVICE_REMOVED);
  std::string text = log.Contents();
  EXPECT_NE(text.find("SKF_ECCVerify Start!"), std::string::npos);
  EXPECT_EQ(text.find("<SKF_ECCVerify>:"), std::string::npos);
  EXPECT_EQ(text.find("SKF_ECCVerify End!"), std::string::npos);

  log.Clear();
  EXPECT_EQ(SKF_ExtECCVerify(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig), SAR_DEVICE_REMOVED);
  text = log.Contents();
  EXPECT_NE(text.find("<SKF_ExtECCVerify>:"), std::string::npos);
  EXPECT_NE(text.find("0A000023"), std::string::npos);
  EXPECT_TRUE(device().SentFrames().empty());
  // The marker is put back so that the fixture's teardown finds the node connected, as SetUp left
  // it.
  node().connection_marker = kConnectionMarker;
}

TEST_F(SignatureTest, RefusalsAndShortAnswersLeaveTheSignatureAlone) {
  struct Case {
    const char* name;
    bool container_key;
    std::uint16_t status;
    Bytes data;
    ULONG expected;
  };
  // The two exports need different minimum lengths. The container command needs 68 bytes, 4
  // leading ones and 64 of signature, so 67 is one short and 64 fails too, although it would be
  // enough for the external command. There 63 is one short.
  const Case cases[] = {
      {"container sign refused", true, 0x6982, {}, 0x00006982},
      {"container sign answer of 67 bytes", true, 0x9000, Seq(0, 67), TRANSPORT_ERR_LENGTH},
      {"container sign answer of 64 bytes", true, 0x9000, Seq(0, 64), TRANSPORT_ERR_LENGTH},
      {"external sign refused", false, 0x6A80, {}, 0x00006A80},
      {"external sign answer of 63 bytes", false, 0x9000, Seq(0, 63), TRANSPORT_ERR_LENGTH},
  };
  const Bytes digest = Seq(0x90, 32);
  ECCPRIVATEKEYBLOB key = PrivateKey(0xA0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().QueueResponse(c.status, c.data);
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof sig);
    const ULONG rv = c.container_key ? SKF_ECCSignData(container_, const_cast<BYTE*>(digest.data()), 32, &sig)
                                     : SKF_ExtECCSign(hdev_, &key, const_cast<BYTE*>(digest.data()), 32, &sig);
    EXPECT_EQ(rv, c.expected);
    // The whole blob is compared, so a partial write, such as r without s or only the zero halves,
    // would also be caught.
    EXPECT_EQ(BytesOf(&sig, sizeof sig), Bytes(sizeof sig, 0xCC));
  }
}

}  // namespace
}  // namespace qvskf::testing
