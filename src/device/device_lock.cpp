// Locking a device for one caller: the device mutex, recursive and owned by a thread.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "device/registry.h"
#include "device/trace.h"
#include "platform/platform.h"
#include "skf.h"

using namespace qvskf;

namespace {

// A wait on the device mutex is taken in slices of this length, so that a disconnect on another
// thread ends it within one slice.
constexpr std::uint32_t kLockSliceMilliseconds = 10;

unsigned HandleText(const void* handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)); }

// Waits for the device mutex up to timeout_ms (kWaitInfinite: without limit). A device that is
// disconnected meanwhile ends the wait as failed: its mutex is going away with the record.
platform::MutexWait WaitForDeviceMutex(DeviceNode& node, std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = timeout_ms == platform::kWaitInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  for (;;) {
    if (node.closing.load()) return platform::MutexWait::kFailed;
    std::uint32_t slice = kLockSliceMilliseconds;
    if (!infinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      slice = static_cast<std::uint32_t>(std::clamp<long long>(left, 0, kLockSliceMilliseconds));
    }
    const platform::MutexWait outcome = platform::LockDeviceMutex(node.mutex, slice);
    if (outcome != platform::MutexWait::kTimeout) return outcome;
    if (!infinite && Clock::now() >= deadline) return platform::MutexWait::kTimeout;
  }
}

}  // namespace

extern "C" ULONG SKF_CALL SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  ExportTrace trace("SKF_LockDev");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The connection marker is not consulted: the mutex belongs to the record, not to the link.
  const DeviceRef node = FindDevice(hDev);
  if (!node) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  ULONG rv = SAR_FAIL;
  switch (WaitForDeviceMutex(*node, ulTimeOut)) {
    case platform::MutexWait::kAcquired: rv = SAR_OK; break;
    case platform::MutexWait::kTimeout: rv = SAR_TIMEOUTERR; break;
    case platform::MutexWait::kFailed: rv = SAR_FAIL; break;
  }
  Progress(__LINE__, "DeviceManager_Lock", "DeviceList lock dev=%x,ret=%x\n", HandleText(hDev),
           static_cast<unsigned>(rv));
  return trace.Finish(rv, __LINE__);
}

extern "C" ULONG SKF_CALL SKF_UnlockDev(DEVHANDLE hDev) {
  ExportTrace trace("SKF_UnlockDev");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (!node) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // Releasing fails unless the calling thread holds the mutex.
  const ULONG rv = platform::UnlockDeviceMutex(node->mutex) ? SAR_OK : SAR_FAIL;
  Progress(__LINE__, "DeviceManager_Unlock", "DeviceList unlock dev=%x,ret=%x\n", HandleText(hDev),
           static_cast<unsigned>(rv));
  return trace.Finish(rv, __LINE__);
}
