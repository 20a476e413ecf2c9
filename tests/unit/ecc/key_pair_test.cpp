// The container key-pair exports against the scripted key: the exact commands, the blobs written
// back, and what a refusal or a malformed answer leaves behind.
#include <gtest/gtest.h>

#include "ecc_test_support.h"

namespace qvskf::testing {
namespace {

using KeyPairTest = EccTest;

TEST_F(KeyPairTest, GenerateSendsTheCommandAndWritesANormalisedBlob) {
  // Some hosts name the SM2 key pair 0x00020200: the same pair, the same command.
  for (const ULONG alg_id : {ULONG{SGD_SM2_1}, ULONG{0x00020200}}) {
    SCOPED_TRACE(alg_id);
    device().ClearRecord();
    device().QueueResponse(0x9000, Concat({Seq(0x10, 32), Seq(0x50, 32)}));
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xCC, sizeof blob);
    ASSERT_EQ(SKF_GenECCKeyPair(container_, alg_id, &blob), SAR_OK);
    EXPECT_EQ(ToHex(OnlyFrame()), ToHex(Frame("80 70 00 00", Concat({ScopeBytes(), Hex("00 00 01 00")}), 0x0040)));
    EXPECT_EQ(ToHex(BytesOf(&blob, sizeof blob)), ToHex(PublicKeyBlobBytes(0x10, 0x50)));
  }
}

// The import data, offset by offset, for a blob whose cipher is 5 bytes (L = 5): every value is
// taken from the last 32 bytes of its field, never from the filler in the first 32.
TEST_F(KeyPairTest, ImportLaysTheEnvelopeOutExactly) {
  const Bytes cipher = Hex("C1 C2 C3 C4 C5");
  Bytes storage(sizeof(ENVELOPEDKEYBLOB) + cipher.size(), 0);
  auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  SetField(blob->cbEncryptedPriKey, Seq(0xA0, 32));
  blob->PubKey = PublicKey(0x20, 0x40);
  SetField(blob->ECCCipherBlob.XCoordinate, Seq(0x60, 32));
  SetField(blob->ECCCipherBlob.YCoordinate, Seq(0x80, 32));
  const Bytes hash = Seq(0x00, 32);
  std::memcpy(blob->ECCCipherBlob.HASH, hash.data(), 32);
  blob->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.size());
  std::memcpy(blob->ECCCipherBlob.Cipher, cipher.data(), cipher.size());

  ASSERT_EQ(SKF_ImportECCKeyPair(container_, blob), SAR_OK);
  const Bytes data = Concat({ScopeBytes(),              // 0: application ID, container ID
                             Hex("00 02 04 00"),        // 4
                             Hex("00 00 04 01"),        // 8: ulSymmAlgID
                             Hex("00 00 01 00"),        // 12: ulBits
                             Seq(0x60, 32),             // 16: cipher X
                             Seq(0x80, 32),             // 48: cipher Y
                             hash,                      // 80: HASH
                             Hex("00 00 00 05"),        // 112: L
                             cipher,                    // 116
                             Hex("00 00 01 00"),        // 116 + L: ulBits again
                             Seq(0x20, 32),             // 120 + L: public X
                             Seq(0x40, 32),             // 152 + L: public Y
                             Hex("00 00 00 20"),        // 184 + L
                             Seq(0xA0, 32)});           // 188 + L: encrypted private key
  ASSERT_EQ(data.size(), 220u + cipher.size());
  EXPECT_EQ(ToHex(OnlyFrame()), ToHex(Frame("80 72 00 00", data, std::nullopt)));
}

TEST_F(KeyPairTest, ImportTakesTheLongestCipher) {
  constexpr std::size_t kLongest = 32672;
  Bytes storage(sizeof(ENVELOPEDKEYBLOB) + kLongest, 0x5A);
  auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM1_ECB;
  blob->ulBits = 256;
  blob->PubKey = PublicKey(0x20, 0x40);
  blob->ECCCipherBlob.CipherLen = kLongest;
  ASSERT_EQ(SKF_ImportECCKeyPair(container_, blob), SAR_OK);
  const Bytes frame = OnlyFrame();
  ASSERT_EQ(frame.size(), 10u + 220u + kLongest);
  EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.begin() + 10)), "12 80 83 80 72 00 00 00 80 7C");
}

TEST_F(KeyPairTest, ExportSelectsTheKeyWithTheInverseOfTheSignFlag) {
  struct Case {
    const char* name;
    BOOL sign_flag;
    const char* header;
  };
  for (const Case& c : {Case{"signing key", TRUE, "80 88 00 00"}, Case{"exchange key", FALSE, "80 88 01 00"}}) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    device().QueueResponse(0x9000, Concat({Hex("DE AD BE EF"), Seq(0x10, 32), Seq(0x50, 32)}));
    Bytes out(140, 0xCC);
    ULONG length = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ExportPublicKey(container_, c.sign_flag, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, 132u);
    EXPECT_EQ(ToHex(OnlyFrame()), ToHex(Frame(c.header, ScopeBytes(), 0x0000)));
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 132)), ToHex(PublicKeyBlobBytes(0x10, 0x50)));
    EXPECT_EQ(ToHex(Bytes(out.begin() + 132, out.end())), ToHex(Bytes(8, 0xCC)));
  }
}

TEST_F(KeyPairTest, ExportSizeQueryAndShortBufferSendNothingAndLogNoEnd) {
  LogCapture log;
  ULONG length = 0;
  ASSERT_EQ(SKF_ExportPublicKey(container_, TRUE, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 132u);

  Bytes out(131, 0xCC);
  length = 131;
  ASSERT_EQ(SKF_ExportPublicKey(container_, TRUE, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 131u);
  EXPECT_EQ(out, Bytes(131, 0xCC));
  EXPECT_TRUE(device().SentFrames().empty());
  const std::string text = log.Contents();
  EXPECT_NE(text.find("SKF_ExportPublicKey Start!"), std::string::npos);
  EXPECT_EQ(text.find("SKF_ExportPublicKey End!"), std::string::npos);
  EXPECT_EQ(text.find("<SKF_ExportPublicKey>:"), std::string::npos);  // no error tip
}

// Card refusals come back as the status word; short answers as a length fault. Either way the
// caller's blob is not written.
TEST_F(KeyPairTest, RefusalsAndShortAnswersLeaveTheBlobAlone) {
  struct Case {
    const char* name;
    bool generate;
    std::uint16_t status;
    Bytes data;
    ULONG expected;
  };
  const Case cases[] = {
      {"generate refused", true, 0x6982, {}, 0x00006982},
      {"generate answer of 63 bytes", true, 0x9000, Seq(0, 63), TRANSPORT_ERR_LENGTH},
      {"export refused", false, 0x6A88, {}, 0x00006A88},
      {"export answer of 67 bytes", false, 0x9000, Seq(0, 67), TRANSPORT_ERR_LENGTH},
      {"export answer without coordinates", false, 0x9000, Seq(0, 4), TRANSPORT_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().QueueResponse(c.status, c.data);
    Bytes out(132, 0xCC);
    ULONG length = 132;
    const ULONG rv = c.generate ? SKF_GenECCKeyPair(container_, SGD_SM2_1, reinterpret_cast<ECCPUBLICKEYBLOB*>(out.data()))
                                : SKF_ExportPublicKey(container_, TRUE, out.data(), &length);
    EXPECT_EQ(rv, c.expected);
    EXPECT_EQ(out, Bytes(132, 0xCC));
  }
}

TEST_F(KeyPairTest, TransportFailuresAreReturned) {
  ECCPUBLICKEYBLOB blob{};
  device().QueueSendFailure();
  EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &blob), TRANSPORT_ERR_SEND);
  device().QueueReceiveFailure();
  EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &blob), TRANSPORT_ERR_RECEIVE);
  device().QueueFrameHex("13 00 02 90 00");
  EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &blob), TRANSPORT_ERR_BAD_TAG);
}

}  // namespace
}  // namespace qvskf::testing
