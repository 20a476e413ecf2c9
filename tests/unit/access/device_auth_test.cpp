// Random numbers, device authentication and the change of the device authentication key: the
// frames, the 0x8000 pieces, and the state rules of the cached device authentication key.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "access_fixture.h"
#include "crypto/secure_messaging.h"
#include "../crypto/openssl_reference.h"

namespace qvskf::testing {
namespace {

const Bytes kDefaultWrapKey = Hex("00112233445566778899AABBCCDDEEFF");
const Bytes kDevKey = Hex("10 32 54 76 98 BA DC FE EF CD AB 89 67 45 23 01");
const Bytes kCryptogram = Hex("C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF");
const Bytes kRandom = Hex("A1 B2 C3 D4 E5 F6 07 18");

// The frame the change of the device key must carry: laid out here with OpenSSL's SM4.
Bytes ExpectedChangeFrame(const Bytes& current, const Bytes& new_key, const Bytes& random) {
  const Bytes challenge = Concat({random, Bytes(8, 0)});
  const Bytes apdu = Concat({Hex("84 12 00 02 00 00 14"), OpenSslSm4(true, current, {}, new_key)});
  Bytes mac_input = Concat({apdu, Hex("80")});
  mac_input.resize(32, 0);
  const Bytes cbc = OpenSslSm4(true, current, challenge, mac_input);
  return Concat({Hex("12 00 1B"), apdu, Bytes(cbc.begin() + 16, cbc.begin() + 20)});
}

class DeviceAuthTest : public AccessTest {
 protected:
  // A successful authentication whose card holds `key`, wrapped under `wrap_key`.
  ULONG Authenticate(const Bytes& key, const Bytes& wrap_key = kDefaultWrapKey) {
    QueueOk();
    QueueOk(OpenSslSm4(true, wrap_key, {}, key));
    Bytes data = kCryptogram;
    return SKF_DevAuth(hdev_, data.data(), static_cast<ULONG>(data.size()));
  }
  ULONG Change(const Bytes& new_key) {
    QueueOk(kRandom);
    QueueOk();
    Bytes key = new_key;
    return SKF_ChangeDevAuthKey(hdev_, key.data(), static_cast<ULONG>(key.size()));
  }
};

// ---- SKF_GenRandom ----

TEST_F(DeviceAuthTest, GenRandomAsksInPiecesOf0x8000) {
  struct Case {
    const char* name;
    ULONG length;
    std::vector<std::string> le;  // the 3-byte Le of each command
  };
  const Case cases[] = {
      {"8 bytes", 8, {"00 00 08"}},
      {"0x8000", 0x8000, {"00 80 00"}},
      {"0x8001", 0x8001, {"00 80 00", "00 00 01"}},
      {"three times 0x8000", 3 * 0x8000, {"00 80 00", "00 80 00", "00 80 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    // Each answer is the asked-for count of a byte naming the piece.
    std::uint8_t piece = 0;
    device().SetResponder([&piece](const Bytes& request) {
      const std::size_t n = (std::size_t{request[7]} << 16) | (std::size_t{request[8]} << 8) | request[9];
      return ScriptedAnswer{ResponseFrame(0x9000, Bytes(n, static_cast<std::uint8_t>(0xB0 + piece++)))};
    });
    Bytes out(c.length, 0);
    ASSERT_EQ(SKF_GenRandom(hdev_, out.data(), c.length), SAR_OK);
    const std::vector<std::string> sent = SentHex();
    ASSERT_EQ(sent.size(), c.le.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], Frame("12 00 07 80 50 00 00 " + c.le[i]));
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 0xB0 + i / 0x8000) << "byte " << i;
    }
  }
}

TEST_F(DeviceAuthTest, GenRandomFailuresKeepEarlierPiecesAndNeverInventBytes) {
  // The second piece's answer is one byte short: the transport length error, and the bytes of
  // that piece stay as the caller had them.
  device().QueueResponse(0x9000, Bytes(0x8000, 0x11));
  device().QueueResponse(0x9000, Bytes(9, 0x22));
  Bytes out(0x8000 + 10, 0xEE);
  EXPECT_EQ(SKF_GenRandom(hdev_, out.data(), static_cast<ULONG>(out.size())), TRANSPORT_ERR_LENGTH);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[0x7FFF], 0x11);
  EXPECT_EQ(Bytes(out.begin() + 0x8000, out.end()), Bytes(10, 0xEE));

  // A card refusal is its status word.
  device().QueueResponse(0x6A86);
  Bytes small(4, 0xEE);
  EXPECT_EQ(SKF_GenRandom(hdev_, small.data(), 4), 0x6A86u);
  EXPECT_EQ(small, Bytes(4, 0xEE));
}

TEST_F(DeviceAuthTest, GenRandomChecksAndTheUnconsultedConnectionMarker) {
  Bytes out(8);
  EXPECT_EQ(SKF_GenRandom(nullptr, out.data(), 8), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GenRandom(hdev_, nullptr, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(hdev_, out.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SentCount(), 0u);
  // A device whose handle is closed is not SAR_DEVICE_REMOVED: the transport reports it.
  node().connection_marker = 0;
  const auto handle = node().os_handle;
  node().os_handle = platform::kNoDevice;
  EXPECT_EQ(SKF_GenRandom(hdev_, out.data(), 8), TRANSPORT_ERR_SEND);
  node().os_handle = handle;
  node().connection_marker = kConnectionMarker;
}

// ---- SKF_DevAuth ----

TEST_F(DeviceAuthTest, DevAuthSendsTheCryptogramReadsTheKeyAndUnwrapsIt) {
  ASSERT_EQ(Authenticate(kDevKey), SAR_OK);
  const std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Frame("12 00 17 80 10 00 02 00 00 10 " + ToHex(kCryptogram)));
  EXPECT_EQ(sent[1], Frame("12 00 07 80 EA 00 00 00 00 00"));
  EXPECT_EQ(ToHex(Cached()), ToHex(kDevKey));
}

TEST_F(DeviceAuthTest, TheWrappedDeviceKeyIsDumpedAsZeroBytes) {
  // Under the wrap key, which is a public default unless a deployment sets its own, the answer
  // of the read is the device key itself: the log must not carry it.
  LogCapture log;
  ASSERT_EQ(Authenticate(kDevKey), SAR_OK);
  const std::string text = log.Contents();
  std::string wrapped = ToHex(OpenSslSm4(true, kDefaultWrapKey, {}, kDevKey));
  std::erase(wrapped, ' ');  // the dump has no separators
  EXPECT_EQ(text.find(wrapped), std::string::npos) << text;
  EXPECT_NE(text.find("RecData:: 120012" + std::string(32, '0') + "9000"), std::string::npos) << text;
  EXPECT_EQ(ToHex(Cached()), ToHex(kDevKey)) << "only the logged copy is zeroed";
}

TEST_F(DeviceAuthTest, DevAuthChecks) {
  Bytes data = kCryptogram;
  EXPECT_EQ(SKF_DevAuth(nullptr, data.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 15), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 17), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(hdev_, nullptr, 16), SAR_INVALIDPARAMERR);
  node().connection_marker = 0;
  EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 16), SAR_DEVICE_REMOVED);
  node().connection_marker = kConnectionMarker;
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(DeviceAuthTest, CachedKeyIsClearedByAFailedAuthenticationAndKeptByAFailedRead) {
  ASSERT_EQ(Authenticate(kDevKey), SAR_OK);
  ASSERT_EQ(ToHex(Cached()), ToHex(kDevKey));

  // The authentication passes but the read of the wrapped key fails: the key stays.
  struct ReadFailure {
    const char* name;
    std::function<void(ScriptedDevice&)> script;
    ULONG expected;
  };
  const ReadFailure read_failures[] = {
      {"status word", [](ScriptedDevice& d) { d.QueueResponse(0x6982); }, 0x6982u},
      {"short answer", [](ScriptedDevice& d) { d.QueueResponse(0x9000, Bytes(15, 0x33)); }, TRANSPORT_ERR_LENGTH},
      {"device gone", [](ScriptedDevice& d) { d.QueueReceiveFailure(); }, TRANSPORT_ERR_RECEIVE},
  };
  for (const ReadFailure& f : read_failures) {
    SCOPED_TRACE(f.name);
    QueueOk();
    f.script(device());
    Bytes data = kCryptogram;
    EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 16), f.expected);
    EXPECT_EQ(ToHex(Cached()), ToHex(kDevKey));
  }

  // A wrong cryptogram: the card's status word, and the cached key is all zero again.
  device().QueueResponse(0x6300);
  Bytes data = kCryptogram;
  EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 16), 0x6300u);
  EXPECT_EQ(ToHex(Cached()), ToHex(Bytes(16, 0)));

  // So is a transport failure of the authentication.
  ASSERT_EQ(Authenticate(kDevKey), SAR_OK);
  device().QueueSendFailure();
  EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 16), TRANSPORT_ERR_SEND);
  EXPECT_EQ(ToHex(Cached()), ToHex(Bytes(16, 0)));
}

TEST_F(DeviceAuthTest, WrapKeySettingIsUsedAndAMalformedOneFailsBeforeSending) {
  const Bytes wrap = Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  setenv("QVSKF_DEVAUTH_WRAP_KEY", "0f1e2d3c4b5a69788796A5B4C3D2E1F0", 1);
  ASSERT_EQ(Authenticate(kDevKey, wrap), SAR_OK);
  EXPECT_EQ(ToHex(Cached()), ToHex(kDevKey));

  for (const char* bad : {"", "0F1E2D3C4B5A69788796A5B4C3D2E1F", "0F1E2D3C4B5A69788796A5B4C3D2E1F0F",
                          "0F1E2D3C4B5A69788796A5B4C3D2E1FG", " 0F1E2D3C4B5A69788796A5B4C3D2E1F0"}) {
    SCOPED_TRACE(std::string("setting \"") + bad + "\"");
    setenv("QVSKF_DEVAUTH_WRAP_KEY", bad, 1);
    device().ClearRecord();
    LogCapture log;
    Bytes data = kCryptogram;
    EXPECT_EQ(SKF_DevAuth(hdev_, data.data(), 16), SAR_FAIL);
    EXPECT_EQ(SentCount(), 0u);
    EXPECT_EQ(ToHex(Cached()), ToHex(kDevKey));
    EXPECT_NE(log.Contents().find("<SKF_DevAuth>:"), std::string::npos) << "no error tip";
  }
}

// ---- SKF_ChangeDevAuthKey ----

TEST_F(DeviceAuthTest, ChangeIsProtectedByTheCachedKeyAndReplacesIt) {
  ASSERT_EQ(Authenticate(kDevKey), SAR_OK);
  device().ClearRecord();
  const Bytes first = Hex("01 01 01 01 02 02 02 02 03 03 03 03 04 04 04 04");
  ASSERT_EQ(Change(first), SAR_OK);
  std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Frame("12 00 07 80 50 00 00 00 00 08"));
  EXPECT_EQ(sent[1], ToHex(ExpectedChangeFrame(kDevKey, first, kRandom)));
  EXPECT_EQ(ToHex(Cached()), ToHex(first));

  // A second change in the same process uses the new key without another authentication.
  device().ClearRecord();
  const Bytes second = Hex("AA AA AA AA BB BB BB BB CC CC CC CC DD DD DD DD");
  ASSERT_EQ(Change(second), SAR_OK);
  sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ToHex(ExpectedChangeFrame(first, second, kRandom)));
  EXPECT_EQ(ToHex(Cached()), ToHex(second));
}

TEST_F(DeviceAuthTest, ChangeAfterAFailedAuthenticationUsesTheZeroKeyAndAFailureKeepsTheCache) {
  device().QueueResponse(0x6300);
  Bytes data = kCryptogram;
  ASSERT_EQ(SKF_DevAuth(hdev_, data.data(), 16), 0x6300u);
  device().ClearRecord();
  QueueOk(kRandom);
  device().QueueResponse(0x6988);  // the card refuses the MAC
  Bytes key = kDevKey;
  EXPECT_EQ(SKF_ChangeDevAuthKey(hdev_, key.data(), 16), 0x6988u);
  const std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ToHex(ExpectedChangeFrame(Bytes(16, 0), kDevKey, kRandom)));
  EXPECT_EQ(ToHex(Cached()), ToHex(Bytes(16, 0)));

  // A failed challenge sends no change at all.
  device().ClearRecord();
  device().QueueResponse(0x9000, Bytes(7, 0x01));
  EXPECT_EQ(SKF_ChangeDevAuthKey(hdev_, key.data(), 16), TRANSPORT_ERR_LENGTH);
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_EQ(ToHex(Cached()), ToHex(Bytes(16, 0)));
}

TEST_F(DeviceAuthTest, ChangeChecks) {
  Bytes key = kDevKey;
  EXPECT_EQ(SKF_ChangeDevAuthKey(nullptr, key.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(hdev_, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(hdev_, key.data(), 15), SAR_INVALIDPARAMERR);
  node().connection_marker = 0;
  EXPECT_EQ(SKF_ChangeDevAuthKey(hdev_, key.data(), 16), SAR_DEVICE_REMOVED);
  node().connection_marker = kConnectionMarker;
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace qvskf::testing
