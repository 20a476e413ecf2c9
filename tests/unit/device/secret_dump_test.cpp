// Plaintexts never reach the trace log: what goes into an encryption and what comes out of a
// decryption is dumped as zero bytes, on the card's session keys and on SM2 alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "device/channel.h"
#include "device/command_buffer.h"
#include "device/frame.h"
#include "support/device_fixture.h"
#include "symmetric/key_slot.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::LogCapture;

// A plaintext whose hex is easy to find in a log: "PLAINTEXT-SECRET".
const Bytes kPlaintext = {'P', 'L', 'A', 'I', 'N', 'T', 'E', 'X', 'T', '-', 'S', 'E', 'C', 'R', 'E', 'T'};
// The same 16 bytes as kPlaintext in the log's notation, upper case without blanks. The two
// constants must change together: if they differ, the search in the log finds nothing and passes.
constexpr const char* kPlaintextHex = "504C41494E544558542D534543524554";

class SecretDumpTest : public testing::ConnectedDeviceTest {
 protected:
  // Fills the slot directly for the given algorithm, so the cases queue answers only for the
  // commands that follow.
  HANDLE LoadKey(ULONG alg_id) {
    const std::uint8_t key_id[2] = {0x00, 0x07};
    FillKeySlot(node(), key_id, alg_id);
    return IssueHandle(node(), HandleKind::kKey);
  }
};

// Each case passes the plaintext through one call, as its input or as the card's answer. The log
// must not show it, while the call succeeds and the inputs still reach the card unchanged.
TEST_F(SecretDumpTest, PlaintextsAreDumpedAsZeroBytes) {
  struct Case {
    const char* name;
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_Encrypt input",
       [this] {
         HANDLE key = LoadKey(SGD_SM4_ECB);
         BLOCKCIPHERPARAM param{};
         // Queued answers are used up in order: this bare status is for the init, the 16 bytes
         // queued below are for the encryption.
         device().QueueResponse(0x9000);
         EXPECT_EQ(SKF_EncryptInit(key, param), SAR_OK);
         device().QueueResponse(0x9000, Bytes(16, 0xC1));
         BYTE out[16];
         ULONG len = sizeof out;
         Bytes data = kPlaintext;
         return SKF_Encrypt(key, data.data(), static_cast<ULONG>(data.size()), out, &len);
       }},
      {"SKF_Decrypt answer",
       [this] {
         HANDLE key = LoadKey(SGD_SM4_ECB);
         BLOCKCIPHERPARAM param{};
         device().QueueResponse(0x9000);
         EXPECT_EQ(SKF_DecryptInit(key, param), SAR_OK);
         // Here the roles are reversed: the card's answer is the plaintext, and the input is
         // filler that may appear in the log.
         device().QueueResponse(0x9000, kPlaintext);
         BYTE out[16];
         ULONG len = sizeof out;
         Bytes data(16, 0xC1);
         return SKF_Decrypt(key, data.data(), static_cast<ULONG>(data.size()), out, &len);
       }},
      {"SKF_ExtECCEncrypt input",
       [this] {
         ECCPUBLICKEYBLOB key{};
         key.BitLen = 256;
         key.XCoordinate[63] = 1;
         key.YCoordinate[63] = 2;
         // Four lead-in bytes, C1 (64), C3 (32), the cipher length (16) and C2.
         Bytes frame_data(4 + 96, 0x11);
         // The length is big-endian, 0x10 = 16, and has to agree with the number of C2 bytes
         // appended next.
         frame_data.insert(frame_data.end(), {0x00, 0x00, 0x00, 0x10});
         frame_data.insert(frame_data.end(), 16, 0xC2);
         device().QueueResponse(0x9000, frame_data);
         auto blob = std::make_unique<std::uint8_t[]>(sizeof(ECCCIPHERBLOB) + 16);
         Bytes data = kPlaintext;
         return SKF_ExtECCEncrypt(hdev_, &key, data.data(), static_cast<ULONG>(data.size()),
                                  reinterpret_cast<ECCCIPHERBLOB*>(blob.get()));
       }},
      {"SKF_ExtECCDecrypt answer",
       [this] {
         ECCPRIVATEKEYBLOB key{};
         key.BitLen = 256;
         key.PrivateKey[63] = 5;
         auto blob = std::make_unique<std::uint8_t[]>(sizeof(ECCCIPHERBLOB) + 16);
         auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.get());
         cipher->XCoordinate[63] = 1;
         cipher->YCoordinate[63] = 2;
         cipher->CipherLen = 16;
         // The answer starts with the plaintext length as four big-endian bytes, here 16, and the
         // plaintext follows, 20 bytes in all.
         Bytes answer = {0x00, 0x00, 0x00, 0x10};
         answer.insert(answer.end(), kPlaintext.begin(), kPlaintext.end());
         device().QueueResponse(0x9000, answer);
         BYTE out[16];
         ULONG len = sizeof out;
         return SKF_ExtECCDecrypt(hdev_, &key, cipher, out, &len);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    device().ClearRecord();
    ::testing::internal::CaptureStdout();
    const ULONG rv = c.call();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, SAR_OK);
    const std::string text = log.Contents();
    // Proves that the call was traced; otherwise a missing plaintext would mean nothing.
    EXPECT_NE(text.find("SendData:"), std::string::npos);
    EXPECT_EQ(text.find(kPlaintextHex), std::string::npos) << text;
    // What travels is unchanged: the plaintext went to the card, or came back to the caller.
    bool sent = false;
    // All frames are searched, because some cases send an init command before the one with the
    // data.
    for (const Bytes& frame : device().SentFrames()) {
      sent = sent || std::search(frame.begin(), frame.end(), kPlaintext.begin(), kPlaintext.end()) != frame.end();
    }
    // The case name decides whether this check applies, so the name of an encryption case must
    // keep the word "input". In the decryption cases the plaintext comes from the card and is in
    // no sent frame.
    if (std::string(c.name).find("input") != std::string::npos) {
      EXPECT_TRUE(sent);
    }
  }
}

// Exchanges one frame by hand to pin down which bytes of a secret answer are blanked in the log
// and which are not.
TEST_F(SecretDumpTest, TheDataOfASecretAnswerIsZeroedAndTheRestKept) {
  LogCapture log;
  CommandBuffer buffer;
  ASSERT_TRUE(buffer);
  FrameWriter frame(buffer, 0x80, 0x7C, 0x00, 0x00);
  // The request itself marks its answer as secret, so this has to be set before the exchange that
  // dumps the answer.
  frame.EmptyLe().SecretAnswer();
  // The length 4 covers the two data bytes and the status. In the dump AB CD becomes 00 00, while
  // the tag, the length and the status 90 00 stay readable.
  device().QueueFrame(testing::Hex("12 00 04 AB CD 90 00"));
  Response answer;
  EXPECT_EQ(node().Exchange(frame, answer), SAR_OK);
  EXPECT_NE(log.Contents().find("RecData:: 12000400009000"), std::string::npos) << log.Contents();
  // The caller still gets the data.
  EXPECT_EQ(testing::ToHex(Bytes(answer.data.begin(), answer.data.end())), "AB CD");
}

}  // namespace
}  // namespace qvskf
