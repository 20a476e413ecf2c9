// Card initialisation: the probe and its three paths, the fixed creation sequence, the error tips.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::ToHex;

// Runs SKF_InitCard against a scripted device and compares the exact frames sent, the return code
// and the error tips printed to standard output. The frame builders put together the expected
// commands from fixed heads and the record values, while the fixture passes the same values to the
// library through three environment settings. Answers have to be queued before InitCard is called,
// since the card's replies decide which path it takes.
const Bytes kMasterFileKey = Hex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
const Bytes kProbeRandom = Hex("01 02 03 04 05 06 07 08");
// Differs from kProbeRandom so that a cryptogram made from the probe's answer instead of the
// second one would not match.
const Bytes kAuthRandom = Hex("A1 B2 C3 D4 E5 F6 07 18");
const Bytes kMfValue = Hex("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
const Bytes kFirstKeyValue = Hex("20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F");
const Bytes kWrapKey = Hex("30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F");

// SM4 of one block with OpenSSL, independently of the library's own SM4.
Bytes Sm4Block(const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(32);
  int n = 0;
  int m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding left on, a 16-byte block would give 32 bytes. Off, it gives 16, and the input
  // length has to be a multiple of 16 or the final call fails.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// The frames of the procedure, by step.
const Bytes kProbeFrame = Hex("12 00 07 80 50 00 00 00 00 08");
// After the leading 12 come a two-byte count of what follows and a seven-byte command header
// ending in a three-byte length. Here 00 0B is 11: the header plus the four data bytes announced
// by 00 00 04.
const Bytes kPrepareFrame = Hex("12 00 0B 80 E0 06 97 00 00 04 00 00 40 00");
const Bytes kDeleteFrame = Hex("12 00 09 80 E1 00 01 00 00 02 3F 00");
const Bytes kMfHead = Hex("00 00 00 11 B0 3F 00 01 00 A7 23 00 00 80 00 EF");
const Bytes kFileRecord = Hex("00 00 00 01 6A EF 80 C3 00 80 03 18 EF EF 00 11");
const Bytes kFirstKeyHead = Hex("00 00 00 00 00 03 11 10");
const Bytes kSecondKeyHead = Hex("0E 00 00 00 00 03 00 10");
const Bytes kEndFrame = Hex("12 00 07 80 E0 02 00 00 00 00");
const Bytes kResetFrame = Hex("12 00 07 00 E2 00 00 00 00 00");

Bytes ExternalAuthFrame() {
  const Bytes cryptogram = Sm4Block(kMasterFileKey, Concat({kAuthRandom, Bytes(8, 0)}));
  return Concat({Hex("12 00 17 80 10 00 02 00 00 10"), cryptogram});
}
Bytes CreateMfFrame(const Bytes& value) { return Concat({Hex("12 00 27 80 E0 01 00 00 00 20"), kMfHead, value}); }
Bytes CreateFileFrame() { return Concat({Hex("12 00 17 80 E0 01 00 00 00 10"), kFileRecord}); }
Bytes FirstKeyFrame(const Bytes& value) { return Concat({Hex("12 00 1F 00 D4 01 00 00 00 18"), kFirstKeyHead, value}); }
Bytes SecondKeyFrame(const Bytes& value) {
  return Concat({Hex("12 00 1F 00 D4 00 00 00 00 18"), kSecondKeyHead, value});
}

// Sets a setting for the test's lifetime.
class ScopedSetting {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object. The destructor unsets the
  // variable and does not bring back an earlier value.
  ScopedSetting(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedSetting() { unsetenv(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* name_;
};

class CardInitTest : public testing::ConnectedDeviceTest {
 protected:
  void SetUp() override {
    testing::ConnectedDeviceTest::SetUp();
    settings_.emplace_back(std::make_unique<ScopedSetting>("QVSKF_MF_RECORD_VALUE", "101112131415161718191A1B1C1D1E1F"));
    // Lower-case digits here, upper-case in the other two: both are to be accepted.
    settings_.emplace_back(
        std::make_unique<ScopedSetting>("QVSKF_FIRST_KEY_RECORD_VALUE", "202122232425262728292a2b2c2d2e2f"));
    settings_.emplace_back(std::make_unique<ScopedSetting>("QVSKF_DEVAUTH_WRAP_KEY", "303132333435363738393A3B3C3D3E3F"));
  }
  void TearDown() override {
    settings_.clear();
    testing::ConnectedDeviceTest::TearDown();
  }

  // Runs SKF_InitCard and returns its code, with the error tips printed meanwhile.
  ULONG InitCard(const Bytes& key, std::vector<std::string>* tips) {
    // The export takes a writable pointer, hence the copy. An empty key stands for a null pointer.
    // Tips are appended, so the caller passes an empty vector.
    Bytes k = key;
    ::testing::internal::CaptureStdout();
    const ULONG rv = SKF_InitCard(hdev_, k.empty() ? nullptr : k.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (std::size_t at = out.find("===[Error Tips]:<"); at != std::string::npos;
         at = out.find("===[Error Tips]:<", at + 1)) {
      // The marker is 17 characters long, so start is the first character after '<'.
      const std::size_t start = at + 17;
      tips->push_back(out.substr(start, out.find('>', start) - start));
    }
    return rv;
  }

  // Held by pointer because a ScopedSetting can be neither copied nor moved when the vector grows.
  std::vector<std::unique_ptr<ScopedSetting>> settings_;
};

TEST_F(CardInitTest, SendsExactlyTheCommandsOfEachPath) {
  const std::vector<Bytes> creation = {CreateMfFrame(kMfValue), CreateFileFrame(), FirstKeyFrame(kFirstKeyValue),
                                       SecondKeyFrame(kWrapKey), kEndFrame, kResetFrame};
  // Appends the first `steps` creation frames to a path's opening; with two opening frames and
  // steps = 3 the expected run is five frames, ending with the first key record.
  auto with_creation = [&](std::vector<Bytes> head, std::size_t steps) {
    head.insert(head.end(), creation.begin(), creation.begin() + static_cast<std::ptrdiff_t>(steps));
    return head;
  };
  struct Answer {
    std::uint16_t status;
    Bytes data;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // in order, one per frame up to the last one scripted; the rest are 90 00
    std::vector<Bytes> frames;
    ULONG rv;
    std::vector<std::string> tips;
  };
  // A probe answered 6D 00 leads straight to preparation and creation; 90 00 with 8 bytes leads to
  // a second challenge, authentication and deletion first; 6A 88 is returned as it came, without a
  // tip. In a refusal row the last answer meets the last expected frame: for the first key record,
  // the fifth answer, 6A 84, meets the fifth frame. A failure inside the authentication gives two
  // tips, the inner step's before SDIO_InitCard.
  const Case cases[] = {
      {"blank card", {{0x6D00, {}}}, with_creation({kProbeFrame, kPrepareFrame}, 6), SAR_OK, {}},
      {"card with a master file",
       {{0x9000, kProbeRandom}, {0x9000, kAuthRandom}},
       with_creation({kProbeFrame, kProbeFrame, ExternalAuthFrame(), kDeleteFrame}, 6),
       SAR_OK,
       {}},
      {"probe refused with 6A88", {{0x6A88, {}}}, {kProbeFrame}, 0x00006A88u, {}},
      {"wrong master-file key: nothing deleted",
       {{0x9000, kProbeRandom}, {0x9000, kAuthRandom}, {0x6982, {}}},
       {kProbeFrame, kProbeFrame, ExternalAuthFrame()},
       0x00006982u,
       {"SDIO_MF_Auth", "SDIO_InitCard"}},
      {"challenge short of 8 bytes",
       {{0x9000, kProbeRandom}, {0x9000, Hex("01 02 03")}},
       {kProbeFrame, kProbeFrame},
       TRANSPORT_ERR_LENGTH,
       {"SDIO_MF_Auth", "SDIO_InitCard"}},
      {"probe answer short of 8 bytes", {{0x9000, Hex("01")}}, {kProbeFrame}, TRANSPORT_ERR_LENGTH, {"SDIO_InitCard"}},
      {"deletion refused",
       {{0x9000, kProbeRandom}, {0x9000, kAuthRandom}, {0x9000, {}}, {0x6985, {}}},
       {kProbeFrame, kProbeFrame, ExternalAuthFrame(), kDeleteFrame},
       0x00006985u,
       {"SDIO_InitCard"}},
      {"preparation refused", {{0x6D00, {}}, {0x6A80, {}}}, {kProbeFrame, kPrepareFrame}, 0x00006A80u, {"SDIO_InitCard"}},
      {"first key record refused",
       {{0x6D00, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x6A84, {}}},
       with_creation({kProbeFrame, kPrepareFrame}, 3),
       0x00006A84u,
       {"SDIO_InitCard"}},
      {"last command refused",
       {{0x6D00, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, {}}, {0x9000, {}},
        {0x6F00, {}}},
       with_creation({kProbeFrame, kPrepareFrame}, 6),
       0x00006F00u,
       {"SDIO_InitCard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    for (const Answer& a : c.answers) device().QueueResponse(a.status, a.data);
    std::vector<std::string> tips;
    EXPECT_EQ(InitCard(kMasterFileKey, &tips), c.rv);
    const std::vector<Bytes> sent = device().SentFrames();
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(sent.size(), c.frames.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(ToHex(sent[i]), ToHex(c.frames[i])) << "frame " << i;
    EXPECT_EQ(tips, c.tips);
  }
}

TEST_F(CardInitTest, TransportFailureOfTheProbeIsTipped) {
  struct Case {
    const char* name;
    // The failure is queued when the loop calls script, after the record is cleared; queued while
    // the table is built, all three would pile up before the first run.
    std::function<void()> script;
    ULONG rv;
  };
  const Case cases[] = {
      {"send fails", [this] { device().QueueSendFailure(); }, TRANSPORT_ERR_SEND},
      {"receive fails", [this] { device().QueueReceiveFailure(); }, TRANSPORT_ERR_RECEIVE},
      {"bad tag", [this] { device().QueueFrameHex("00 00 02 90 00"); }, TRANSPORT_ERR_BAD_TAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    c.script();
    std::vector<std::string> tips;
    EXPECT_EQ(InitCard(kMasterFileKey, &tips), c.rv);
    EXPECT_EQ(device().SentFrames().size(), 1u);
    EXPECT_EQ(tips, std::vector<std::string>{"SDIO_InitCard"});
  }
}

TEST_F(CardInitTest, ChecksBeforeTheProbe) {
  std::vector<std::string> tips;
  int not_a_device = 0;
  Bytes key = kMasterFileKey;
  EXPECT_EQ(SKF_InitCard(nullptr, key.data()), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_InitCard(&not_a_device, key.data()), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(InitCard({}, &tips), SAR_INVALIDPARAMERR);
  EXPECT_EQ(tips, std::vector<std::string>{"SDIO_InitCard"});
  // The record stays in place but loses its connection marker, so the same handle now yields
  // SAR_DEVICE_REMOVED instead of SAR_INVALIDHANDLEERR. This check comes last because it spoils
  // hdev_ for the others.
  node().connection_marker = 0;
  EXPECT_EQ(SKF_InitCard(hdev_, key.data()), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(device().SentFrames().empty());
}

TEST_F(CardInitTest, MalformedSettingSendsNothing) {
  const char* names[] = {"QVSKF_MF_RECORD_VALUE", "QVSKF_FIRST_KEY_RECORD_VALUE", "QVSKF_DEVAUTH_WRAP_KEY"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Overrides the fixture's value and leaves the name unset at the end of each round. Later
    // rounds thus run with built-in values for the earlier names, and the one malformed setting is
    // still the sole cause of SAR_FAIL.
    ScopedSetting bad(name, "0011");  // not 32 hex digits
    std::vector<std::string> tips;
    EXPECT_EQ(InitCard(kMasterFileKey, &tips), SAR_FAIL);
    EXPECT_TRUE(device().SentFrames().empty());
    EXPECT_EQ(tips, std::vector<std::string>{"SDIO_InitCard"});
  }
}

TEST_F(CardInitTest, UnsetSettingsGiveTheBuiltInValues) {
  settings_.clear();  // none of the three is set
  device().QueueResponse(0x6D00);
  std::vector<std::string> tips;
  ASSERT_EQ(InitCard(kMasterFileKey, &tips), SAR_OK);
  const std::vector<Bytes> sent = device().SentFrames();
  // Probe, preparation and six creation frames; that puts the master file at index 2, the first
  // key record at 4 and the second at 5.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(ToHex(sent[2]), ToHex(CreateMfFrame(Hex("4D 46 30 31 32 33 34 35 36 37 38 39 41 42 43 44"))));
  EXPECT_EQ(ToHex(sent[4]), ToHex(FirstKeyFrame(Hex("4B 31 30 31 32 33 34 35 36 37 38 39 41 42 43 44"))));
  // The wrap key's default is the one device authentication uses.
  EXPECT_EQ(ToHex(sent[5]), ToHex(SecondKeyFrame(Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"))));
}

TEST_F(CardInitTest, TheThreeValuesAreZerosInTheDumps) {
  testing::LogCapture log;
  device().QueueResponse(0x6D00);
  std::vector<std::string> tips;
  ASSERT_EQ(InitCard(kMasterFileKey, &tips), SAR_OK);
  // ToHex separates the bytes with spaces and the log does not, so they are taken out before the
  // search.
  auto dump = [](const Bytes& frame) {
    std::string hex = ToHex(frame);
    std::erase(hex, ' ');
    return "SendData:: " + hex + "\n";
  };
  const std::string text = log.Contents();
  const Bytes zeros(16, 0);
  EXPECT_NE(text.find(dump(CreateMfFrame(zeros))), std::string::npos) << text;
  EXPECT_NE(text.find(dump(FirstKeyFrame(zeros))), std::string::npos) << text;
  EXPECT_NE(text.find(dump(SecondKeyFrame(zeros))), std::string::npos) << text;
  // Finding the zeroed frames would not rule out a second print with the real bytes, so the whole
  // log is searched for each value the fixture set.
  for (const Bytes& value : {kMfValue, kFirstKeyValue, kWrapKey}) {
    std::string hex = ToHex(value);
    std::erase(hex, ' ');
    EXPECT_EQ(text.find(hex), std::string::npos);
  }
  // The procedure writes no banners of its own.
  EXPECT_EQ(text.find("InitCard Start!"), std::string::npos);
}

}  // namespace
}  // namespace qvskf
