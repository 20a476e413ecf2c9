// Locking a device: a recursive mutex owned by the thread that took it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "platform/platform.h"
#include "skf.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

class DeviceLockTest : public testing::ConnectedDeviceTest {
 protected:
  // Runs `body` on another thread and returns its result.
  static ULONG OnOtherThread(const std::function<ULONG()>& body) {
    ULONG rv = 0xFFFFFFFFu;
    std::thread other([&] { rv = body(); });
    other.join();
    return rv;
  }
};

TEST_F(DeviceLockTest, TimesOutAtOnceOnAMutexAnotherThreadHolds) {
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    EXPECT_EQ(SKF_LockDev(hdev_, platform::kWaitInfinite), SAR_OK);
    locked.set_value();
    release.get_future().wait();
    EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
  });
  locked.get_future().wait();
  EXPECT_EQ(SKF_LockDev(hdev_, 0), SAR_TIMEOUTERR);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_FAIL);  // not the holder
  release.set_value();
  holder.join();
  EXPECT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
}

// A wait with a time-out goes on past its first moments: it times out when the holder keeps the
// mutex, and takes it when the holder lets go before the time-out.
TEST_F(DeviceLockTest, AWaitWithATimeOutEndsWhenTheMutexIsFreeOrTheTimeIsUp) {
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    EXPECT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
    locked.set_value();
    release.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
  });
  locked.get_future().wait();
  EXPECT_EQ(OnOtherThread([this] { return SKF_LockDev(hdev_, 40); }), SAR_TIMEOUTERR);
  release.set_value();
  // The holder lets go some 30 ms from now; this wait would last a minute.
  EXPECT_EQ(OnOtherThread([this] {
              const ULONG rv = SKF_LockDev(hdev_, 60000);
              return rv == SAR_OK ? SKF_UnlockDev(hdev_) : rv;
            }),
            SAR_OK);
  holder.join();
}

TEST_F(DeviceLockTest, RecursesForTheHolderAndNeedsOneUnlockPerLock) {
  ASSERT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
  ASSERT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
  EXPECT_EQ(OnOtherThread([this] { return SKF_LockDev(hdev_, 0); }), SAR_TIMEOUTERR);  // still held once
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_FAIL);  // nothing left to release
  EXPECT_EQ(OnOtherThread([this] {
              const ULONG rv = SKF_LockDev(hdev_, 0);
              return rv == SAR_OK ? SKF_UnlockDev(hdev_) : rv;
            }),
            SAR_OK);
}

TEST_F(DeviceLockTest, HandleChecks) {
  int not_a_device = 0;
  EXPECT_EQ(SKF_LockDev(nullptr, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_LockDev(&not_a_device, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_UnlockDev(&not_a_device), SAR_INVALIDHANDLEERR);
  // The connection marker is not consulted.
  node().connection_marker = 0;
  EXPECT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
}

TEST_F(DeviceLockTest, PrintsTheLockAndUnlockLines) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(SKF_LockDev(hdev_, 0), SAR_OK);
  ASSERT_EQ(SKF_UnlockDev(hdev_), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hdev_), SAR_FAIL);
  const std::string out = ::testing::internal::GetCapturedStdout();
  char dev[32];
  std::snprintf(dev, sizeof dev, "%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hdev_)));
  const std::string d(dev);
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[LOGD\\]: *[0-9]+:<DeviceManager_Lock>DeviceList lock dev=" + d +
                                                ",ret=0\n")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[LOGD\\]: *[0-9]+:<DeviceManager_Unlock>DeviceList unlock dev=" + d + ",ret=0\n")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[LOGD\\]: *[0-9]+:<DeviceManager_Unlock>DeviceList unlock dev=" + d + ",ret=a000001\n")))
      << out;
  EXPECT_NE(out.find("===[Error Tips]:<SKF_UnlockDev>:"), std::string::npos);
}

}  // namespace
}  // namespace qvskf
