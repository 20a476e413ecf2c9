// Handle values are never given out twice in a process: a handle of a disconnected device, or of a
// slot that has been opened again since, names nothing and is refused, even when the new record
// or context sits where the old one was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::ScriptedDevice;

constexpr const char* kOtherKeyPath = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0002";

DEVHANDLE Connect(const char* path) {
  std::string name = path;
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK);
  return h;
}

// A device-information answer whose serial number starts with `serial`.
Bytes DeviceInfoAnswer(std::uint8_t serial) {
  Bytes data(288, 0);
  data[164] = serial;  // first byte of the serial number
  return data;
}

TEST(HandleValueTest, AReconnectedDeviceNeverGetsTheOldHandleBack) {
  ScriptedDevice& device = ScriptedDevice::Get();
  device.Reset();
  device.SetKeyPaths({testing::kScriptedKeyPath, kOtherKeyPath});
  std::set<DEVHANDLE> seen;
  for (int round = 0; round < 20; ++round) {
    const DEVHANDLE a = Connect(round % 2 == 0 ? testing::kScriptedKeyPath : kOtherKeyPath);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(seen.insert(a).second) << "round " << round << ": a handle given out before";
    ASSERT_EQ(SKF_DisConnectDev(a), SAR_OK);
  }
  // Connect A, disconnect it, connect B: A's handle names nothing, and never B.
  const DEVHANDLE a = Connect(testing::kScriptedKeyPath);
  ASSERT_EQ(SKF_DisConnectDev(a), SAR_OK);
  const DEVHANDLE b = Connect(kOtherKeyPath);
  ASSERT_NE(a, b);
  device.ClearRecord();
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(a, &info), SAR_INVALIDHANDLEERR);
  BYTE random[8];
  EXPECT_EQ(SKF_GenRandom(a, random, sizeof random), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_LockDev(a, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(a), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(device.SentFrames().empty());
  device.QueueResponse(0x9000, DeviceInfoAnswer(0xB0));
  ASSERT_EQ(SKF_GetDevInfo(b, &info), SAR_OK);
  EXPECT_EQ(static_cast<std::uint8_t>(info.SerialNumber[0]), 0xB0);
  // A second connect to a connected path still returns the same handle.
  EXPECT_EQ(Connect(kOtherKeyPath), b);
  EXPECT_EQ(SKF_DisConnectDev(b), SAR_OK);
  device.Reset();
}

class HandleReuseTest : public testing::ConnectedDeviceTest {
 protected:
  HAPPLICATION OpenApplication() {
    device().QueueResponse(0x9000, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02});
    std::string name = "APP";
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(hdev_, name.data(), &app), SAR_OK);
    return app;
  }
  HCONTAINER OpenContainer() {
    if (app_ == nullptr) app_ = OpenApplication();
    device().QueueResponse(0x9000, Bytes{0x03, 0x04});
    std::string name = "con";
    HCONTAINER container = nullptr;
    EXPECT_EQ(SKF_OpenContainer(app_, name.data(), &container), SAR_OK);
    return container;
  }
  HANDLE LoadKey(ULONG alg_id) {
    device().QueueResponse(0x9000);                // release of the key before
    device().QueueResponse(0x9000, Bytes{0x00, 0x07});
    BYTE key[16] = {};
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(hdev_, key, alg_id, &handle), SAR_OK);
    return handle;
  }
  HANDLE StartMac() {
    if (mac_key_ == nullptr) mac_key_ = LoadKey(SGD_SM4_MAC);
    device().QueueResponse(0x9000);
    BLOCKCIPHERPARAM param{};
    HANDLE mac = nullptr;
    EXPECT_EQ(SKF_MacInit(mac_key_, &param, &mac), SAR_OK);
    return mac;
  }
  HANDLE StartDigest() {
    device().QueueResponse(0x9000);
    HANDLE hash = nullptr;
    EXPECT_EQ(SKF_DigestInit(hdev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    return hash;
  }
  HANDLE StartAgreement() {
    if (container_ == nullptr) container_ = OpenContainer();
    Bytes answer(4 + 64, 0x10);
    answer.insert(answer.end(), {0x11, 0x22, 0x33, 0x44});
    device().QueueResponse(0x9000, answer);
    ECCPUBLICKEYBLOB temp;
    BYTE id[4] = {1, 2, 3, 4};
    HANDLE agreement = nullptr;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container_, SGD_SM4_ECB, &temp, id, sizeof id, &agreement), SAR_OK);
    return agreement;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
  HANDLE mac_key_ = nullptr;
};

// For each kind of context: open it twice, then probe both handles with a call that sends
// nothing. The second handle answers as a live one; the first names nothing any more.
TEST_F(HandleReuseTest, AHandleOfASlotOpenedAgainSinceIsRefused) {
  struct Case {
    const char* kind;
    std::function<void*()> open;
    std::function<ULONG(void*)> probe;
    ULONG live;
  };
  BYTE out[32];
  ULONG length = 0;
  const Case cases[] = {
      {"application", [&] { return OpenApplication(); },
       [&](void* h) { return SKF_EnumFiles(h, nullptr, nullptr); }, SAR_INVALIDPARAMERR},
      {"container", [&] { return OpenContainer(); },
       [&](void* h) { return SKF_GetContainerType(h, nullptr); }, SAR_INVALIDPARAMERR},
      {"session key", [&] { return LoadKey(SGD_SM4_ECB); },
       [&](void* h) { return SKF_Encrypt(h, nullptr, 0, nullptr, nullptr); }, SAR_INVALIDPARAMERR},
      {"MAC", [&] { return StartMac(); },
       [&](void* h) { return length = 0, SKF_MacFinal(h, out, &length); }, SAR_BUFFER_TOO_SMALL},
      {"digest", [&] { return StartDigest(); },
       [&](void* h) { return length = 0, SKF_DigestFinal(h, out, &length); }, SAR_BUFFER_TOO_SMALL},
      {"agreement", [&] { return StartAgreement(); },
       [&](void* h) { return SKF_GenerateKeyWithECC(h, nullptr, nullptr, nullptr, 0, nullptr); },
       SAR_INVALIDPARAMERR},
  };
  std::set<void*> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    void* first = c.open();
    void* second = c.open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(seen.insert(first).second && seen.insert(second).second);
    device().ClearRecord();
    EXPECT_EQ(c.probe(second), c.live);
    EXPECT_EQ(c.probe(first), SAR_INVALIDHANDLEERR);
    EXPECT_TRUE(device().SentFrames().empty());
  }
  // Handles of one kind are no handles of another.
  const DEVHANDLE as_device = *seen.begin();
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(as_device, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_EnumFiles(hdev_, nullptr, nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(HandleReuseTest, HandlesOfADisconnectedDeviceStayRefusedAfterAReconnect) {
  const HAPPLICATION app = OpenApplication();
  const HANDLE hash = StartDigest();
  const HANDLE key = LoadKey(SGD_SM4_ECB);
  const DEVHANDLE old_device = hdev_;
  ASSERT_EQ(SKF_DisConnectDev(hdev_), SAR_OK);
  hdev_ = Connect(testing::kScriptedKeyPath);
  ASSERT_NE(hdev_, old_device);
  device().ClearRecord();
  // The new record's slots are closed; the old handles must not reach them at all.
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, nullptr), SAR_INVALIDHANDLEERR);
  BYTE out[32];
  ULONG length = 0;
  EXPECT_EQ(SKF_DigestFinal(hash, out, &length), SAR_INVALIDHANDLEERR);
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(old_device, &info), SAR_INVALIDHANDLEERR);
  // Cleanup that closes after disconnecting sees no error: a handle of no record closes as nothing.
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(old_device), SAR_OK);
  EXPECT_TRUE(device().SentFrames().empty());
}

}  // namespace
}  // namespace qvskf
