// An answer lost after a command that carries a secret: the receive dumps nothing of the request
// left in the command buffer, so the secret reaches the log neither in clear nor behind the
// masks of "SendData:".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/channel.h"
#include "support/device_fixture.h"
#include "symmetric/key_slot.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::LogCapture;
using testing::ScriptedAnswer;

// Hex as the log writes it: upper case, no blanks.
std::string LogHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    // High half first, so 0xAB becomes "AB", the digit order of the dumps that are searched.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

// The terminating zero is left out, since it would add "00" to the hex that is searched for.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Counting bytes give a pattern that is unlikely to turn up in a log by chance: Seq(0xA0, 32) runs
// from A0 to BF. The cast lets the count wrap from FF to 00.
Bytes Seq(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The command whose answer is lost, by its class, instruction and first parameter.
struct Target {
  std::uint8_t cla;
  std::uint8_t ins;
  std::uint8_t p1;
  bool Matches(const Bytes& frame) const {
    // Class, instruction and first parameter sit at offsets 3 to 5, behind the 12 and the two-byte
    // length. The size check comes first so that a short frame is never indexed past its end.
    return frame.size() > 6 && frame[3] == cla && frame[4] == ins && frame[5] == p1;
  }
};

// Every command answers 9000, the random-number command with the bytes asked for, and the
// target's answer is lost (the receive fails as when the key is pulled out).
std::function<ScriptedAnswer(const Bytes&)> LoseAnswerOf(Target target) {
  // The target is captured by value because the responder is called long after this function has
  // returned.
  return [target](const Bytes& frame) {
    // Tested before the other answers, so the target's answer is lost whichever command it is.
    if (target.Matches(frame)) return ScriptedAnswer{{}, false, true};
    if (frame.size() >= 10 && frame[3] == 0x80 && frame[4] == 0x50) {
      // The number of random bytes asked for is a three-byte big-endian value at offsets 7 to 9:
      // 00 00 08 gives 8. The answer must have that many bytes for the call under test to get as
      // far as its target command.
      const std::size_t n = (std::size_t{frame[7]} << 16) | (std::size_t{frame[8]} << 8) | frame[9];
      return ScriptedAnswer{testing::ResponseFrame(0x9000, Seq(0x31, n))};
    }
    return ScriptedAnswer{testing::ResponseFrame(0x9000)};
  };
}

// The data of a secure-messaging frame (after its Lc): PIN or key blocks and their MAC.
Bytes ProtectedData(const Bytes& frame) { return Bytes(frame.begin() + 10, frame.end()); }

class LostAnswerDumpTest : public testing::ConnectedDeviceTest {
 protected:
  // Fills the node's key slot directly and issues a handle for it, so the cases that need a loaded
  // key do not go through SKF_SetSymmKey, which is a case of its own.
  HANDLE LoadKey() {
    const std::uint8_t key_id[2] = {0x00, 0x07};
    FillKeySlot(node(), key_id, SGD_SM4_ECB);
    return IssueHandle(node(), HandleKind::kKey);
  }
};

// Each case makes one library call that sends a secret and loses the answer to just the command
// that carries it. The log of that call must then show the request line and an empty answer line,
// and nowhere the hex of the secret.
TEST_F(LostAnswerDumpTest, NoSecretOfTheRequestIsDumpedWhenTheAnswerIsLost) {
  struct Case {
    const char* name;
    Target target;
    std::function<ULONG()> call;
    // The secret bytes, given the frame that was sent.
    std::function<Bytes(const Bytes&)> secret;
  };
  const Bytes session_key = Text("SESSION-KEY-0001");
  const Bytes plaintext = Text("PLAINTEXT-SECRET");
  const Bytes private_key = Seq(0xA0, 32);
  // Wraps a secret known beforehand in the signature that the table needs; the sent frame is
  // ignored. The bytes are copied into the inner lambda, so they do not depend on the argument's
  // lifetime.
  auto known = [](Bytes bytes) { return [bytes](const Bytes&) { return bytes; }; };
  const Case cases[] = {
      {"80A2 session key",
       {0x80, 0xA2, 0x00},
       [&] {
         // The call takes a pointer to non-const bytes, so it gets a copy and the constant stays
         // as the value to search for.
         Bytes key = session_key;
         HANDLE handle = nullptr;
         return SKF_SetSymmKey(hdev_, key.data(), SGD_SM4_ECB, &handle);
       },
       known(session_key)},
      {"8020 administrator PIN",
       {0x80, 0x20, 0x00},
       [&] {
         // This case and the next make the same call and lose the same answer. A case searches for
         // one secret only, so each PIN needs its own run.
         std::string name = "APP", admin = "ADMIN-PIN-77", user = "USER-PIN-99";
         HAPPLICATION app = nullptr;
         return SKF_CreateApplication(hdev_, name.data(), admin.data(), 3, user.data(), 3, SECURE_ANYONE_ACCOUNT, &app);
       },
       known(Text("ADMIN-PIN-77"))},
      {"8020 user PIN",
       {0x80, 0x20, 0x00},
       [&] {
         std::string name = "APP", admin = "ADMIN-PIN-77", user = "USER-PIN-99";
         HAPPLICATION app = nullptr;
         return SKF_CreateApplication(hdev_, name.data(), admin.data(), 3, user.data(), 3, SECURE_ANYONE_ACCOUNT, &app);
       },
       known(Text("USER-PIN-99"))},
      {"807E external private key (sign)",
       {0x80, 0x7E, 0x00},
       [&] {
         ECCPRIVATEKEYBLOB key{};
         key.BitLen = 256;
         // The key field is 64 bytes wide and a 256-bit key is right-aligned in it, so the 32 key
         // bytes start at offset 32 and the first half stays zero.
         std::memcpy(key.PrivateKey + 32, private_key.data(), 32);
         Bytes digest(32, 0x90);
         ECCSIGNATUREBLOB sig{};
         return SKF_ExtECCSign(hdev_, &key, digest.data(), 32, &sig);
       },
       known(private_key)},
      {"807C external private key (decrypt)",
       {0x80, 0x7C, 0x00},
       [&] {
         ECCPRIVATEKEYBLOB key{};
         key.BitLen = 256;
         std::memcpy(key.PrivateKey + 32, private_key.data(), 32);
         // The ciphertext runs on past the end of the structure, so the block has 16 bytes more
         // than sizeof. make_unique zeroes it, which leaves the fields not set below at zero.
         auto blob = std::make_unique<std::uint8_t[]>(sizeof(ECCCIPHERBLOB) + 16);
         auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.get());
         cipher->XCoordinate[63] = 1;
         cipher->YCoordinate[63] = 2;
         cipher->CipherLen = 16;
         BYTE out[16];
         ULONG len = sizeof out;
         return SKF_ExtECCDecrypt(hdev_, &key, cipher, out, &len);
       },
       known(private_key)},
      {"807A plaintext (SM2)",
       {0x80, 0x7A, 0x00},
       [&] {
         ECCPUBLICKEYBLOB key{};
         key.BitLen = 256;
         key.XCoordinate[63] = 1;
         key.YCoordinate[63] = 2;
         // Room for the result: the structure and as many ciphertext bytes as there are plaintext
         // bytes, 16.
         auto blob = std::make_unique<std::uint8_t[]>(sizeof(ECCCIPHERBLOB) + 16);
         Bytes data = plaintext;
         return SKF_ExtECCEncrypt(hdev_, &key, data.data(), static_cast<ULONG>(data.size()),
                                  reinterpret_cast<ECCCIPHERBLOB*>(blob.get()));
       },
       known(plaintext)},
      {"80A6 plaintext (session key)",
       {0x80, 0xA6, 0x00},
       [&] {
         HANDLE key = LoadKey();
         BLOCKCIPHERPARAM param{};
         // The init must succeed before anything can be encrypted. Its command is not the target,
         // so the responder answers it with 9000 and only the encryption itself loses its answer.
         EXPECT_EQ(SKF_EncryptInit(key, param), SAR_OK);
         Bytes data = plaintext;
         BYTE out[16];
         ULONG len = sizeof out;
         return SKF_Encrypt(key, data.data(), static_cast<ULONG>(data.size()), out, &len);
       },
       known(plaintext)},
      {"80A8 plaintext (session key, update)",
       {0x80, 0xA8, 0x00},
       [&] {
         HANDLE key = LoadKey();
         BLOCKCIPHERPARAM param{};
         EXPECT_EQ(SKF_EncryptInit(key, param), SAR_OK);
         // Sixteen bytes are one whole SM4 block, so the update has a complete block to send.
         Bytes data = plaintext;
         BYTE out[16];
         ULONG len = sizeof out;
         return SKF_EncryptUpdate(key, data.data(), static_cast<ULONG>(data.size()), out, &len);
       },
       known(plaintext)},
      {"8018 PIN cryptogram (verify)",
       {0x80, 0x18, 0x00},
       [&] {
         // The cryptogram comes into being during the call and cannot be written into the table.
         // ProtectedData therefore takes it from the sent frame, as everything after the 10 header
         // bytes.
         HAPPLICATION app = OpenApplicationSlot();
         std::string pin = "12345678";
         ULONG retry = 0;
         return SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry);
       },
       ProtectedData},
      {"8416 PIN cryptogram (change)",
       {0x84, 0x16, 0x00},
       [&] {
         HAPPLICATION app = OpenApplicationSlot();
         std::string old_pin = "12345678", new_pin = "87654321";
         ULONG retry = 0;
         return SKF_ChangePIN(app, USER_TYPE, old_pin.data(), new_pin.data(), &retry);
       },
       ProtectedData},
      {"841A PIN cryptogram (unblock)",
       {0x84, 0x1A, 0x00},
       [&] {
         HAPPLICATION app = OpenApplicationSlot();
         std::string admin = "12345678", user = "87654321";
         ULONG retry = 0;
         return SKF_UnblockPIN(app, admin.data(), user.data(), &retry);
       },
       ProtectedData},
      {"8412 new device key",
       {0x84, 0x12, 0x00},
       [&] {
         // Sixteen characters, the size of an SM4 key. What is searched for is not this text but
         // the protected data of the frame.
         Bytes key = Text("NEW-DEVICE-KEY-1");
         return SKF_ChangeDevAuthKey(hdev_, key.data(), static_cast<ULONG>(key.size()));
       },
       ProtectedData},
      {"80E0 master-file record value",
       {0x80, 0xE0, 0x01},
       [&] {
         // This case and the two after it make the same call and differ in the command whose
         // answer is lost. The commands before the target are answered with 9000, so the call gets
         // that far. The secret is the last 16 bytes of the frame, whatever stands before it.
         Bytes key(16, 0x0F);
         return SKF_InitCard(hdev_, key.data());
       },
       [](const Bytes& frame) { return Bytes(frame.end() - 16, frame.end()); }},
      {"00D4 first key record",
       {0x00, 0xD4, 0x01},
       [&] {
         Bytes key(16, 0x0F);
         return SKF_InitCard(hdev_, key.data());
       },
       [](const Bytes& frame) { return Bytes(frame.end() - 16, frame.end()); }},
      {"00D4 wrap key record",
       {0x00, 0xD4, 0x00},
       [&] {
         // Only the first parameter, 00 instead of 01, tells this command from the one in the case
         // before.
         Bytes key(16, 0x0F);
         return SKF_InitCard(hdev_, key.data());
       },
       [](const Bytes& frame) { return Bytes(frame.end() - 16, frame.end()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().SetResponder(LoseAnswerOf(c.target));
    // Frames of the case before must go, or the search below could find one of them and pass for a
    // command that was not sent this time.
    device().ClearRecord();
    // Declared inside the loop, so each case has its own capture and a secret is looked for in the
    // log of its own call.
    LogCapture log;
    ::testing::internal::CaptureStdout();
    const ULONG rv = c.call();
    (void)::testing::internal::GetCapturedStdout();
    // The loss has to come back to the caller as the receive error; another code would mean that
    // the call ended for a different reason.
    EXPECT_EQ(rv, TRANSPORT_ERR_RECEIVE);

    const std::vector<Bytes> sent = device().SentFrames();
    const auto target = std::find_if(sent.begin(), sent.end(), [&](const Bytes& f) { return c.target.Matches(f); });
    if (target == sent.end()) {
      ADD_FAILURE() << "the command was not sent";
      // Without a matching frame the iterator is the end of the vector and must not be
      // dereferenced for the secret.
      continue;
    }
    const Bytes secret = c.secret(*target);
    // A very short secret could match by chance, as 00 would in nearly every dump, and an empty
    // one would match any text.
    ASSERT_GE(secret.size(), 8u);
    const std::string text = log.Contents();
    // Shows that tracing was on. With an empty log the check for the secret would pass without
    // proving anything.
    EXPECT_NE(text.find("SendData:"), std::string::npos);
    EXPECT_EQ(text.find(LogHex(secret)), std::string::npos) << text.substr(0, 2000);
    // Nothing was received: the answer's dump is empty, whatever the buffer still holds.
    EXPECT_NE(text.find("RecData:: \n"), std::string::npos) << text.substr(0, 2000);
  }
  // Takes off the last case's responder, so its target command is no longer lost.
  device().SetResponder(nullptr);
}

}  // namespace
}  // namespace qvskf
