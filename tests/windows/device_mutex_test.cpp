// The device mutex behaves as a Windows mutex: recursive for its holder, owned by a thread, with a
// timed wait; a failed lock never leaves the caller holding it.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

class DeviceMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mutex_, nullptr); }
  void TearDown() override { DestroyDeviceMutex(mutex_); }

  // What a lock from another thread gets, with the given time-out.
  MutexWait LockElsewhere(std::uint32_t timeout_ms, bool unlock_after = true) {
    MutexWait result = MutexWait::kFailed;
    std::thread other([&] {
      result = LockDeviceMutex(mutex_, timeout_ms);
      if (unlock_after && result == MutexWait::kAcquired) {
        EXPECT_TRUE(UnlockDeviceMutex(mutex_));
      }
    });
    other.join();
    return result;
  }

  DeviceMutex* mutex_ = CreateDeviceMutex();
};

TEST_F(DeviceMutexTest, HolderLocksAgainAndNeedsAnUnlockForEachLock) {
  ASSERT_EQ(LockDeviceMutex(mutex_, 0), MutexWait::kAcquired);
  ASSERT_EQ(LockDeviceMutex(mutex_, kWaitInfinite), MutexWait::kAcquired);
  EXPECT_TRUE(UnlockDeviceMutex(mutex_));
  EXPECT_EQ(LockElsewhere(0), MutexWait::kTimeout) << "one lock is still held";
  EXPECT_TRUE(UnlockDeviceMutex(mutex_));
  EXPECT_EQ(LockElsewhere(0), MutexWait::kAcquired);
  EXPECT_FALSE(UnlockDeviceMutex(mutex_)) << "nothing left to release";
}

TEST_F(DeviceMutexTest, TimedWaitOnAHeldMutexTimesOut) {
  ASSERT_EQ(LockDeviceMutex(mutex_, 0), MutexWait::kAcquired);
  EXPECT_EQ(LockElsewhere(0), MutexWait::kTimeout);
  EXPECT_EQ(LockElsewhere(20), MutexWait::kTimeout);
  EXPECT_TRUE(UnlockDeviceMutex(mutex_));
}

TEST_F(DeviceMutexTest, OnlyTheHolderUnlocks) {
  EXPECT_FALSE(UnlockDeviceMutex(mutex_)) << "not held at all";
  ASSERT_EQ(LockDeviceMutex(mutex_, 0), MutexWait::kAcquired);
  bool unlocked_elsewhere = true;
  std::thread other([&] { unlocked_elsewhere = UnlockDeviceMutex(mutex_); });
  other.join();
  EXPECT_FALSE(unlocked_elsewhere);
  EXPECT_TRUE(UnlockDeviceMutex(mutex_));
}

TEST_F(DeviceMutexTest, AbandonedMutexFailsTheLockAndIsFreeAfterwards) {
  // A thread that ends while holding the mutex abandons it.
  EXPECT_EQ(LockElsewhere(0, /*unlock_after=*/false), MutexWait::kAcquired);
  EXPECT_EQ(LockDeviceMutex(mutex_, 0), MutexWait::kFailed);
  EXPECT_FALSE(UnlockDeviceMutex(mutex_)) << "a failed lock must not leave the caller holding it";
  EXPECT_EQ(LockElsewhere(0), MutexWait::kAcquired) << "the mutex is free again";
}

TEST(DeviceMutexNullTest, NullMutexFailsEverything) {
  EXPECT_EQ(LockDeviceMutex(nullptr, 0), MutexWait::kFailed);
  EXPECT_FALSE(UnlockDeviceMutex(nullptr));
  DestroyDeviceMutex(nullptr);
}

}  // namespace
}  // namespace qvskf::platform
