// The device mutex on Windows: an unnamed kernel mutex, not initially owned; recursive for the
// thread that holds it and owned by that thread.
#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace qvskf::platform {

class DeviceMutex {
 public:
  explicit DeviceMutex(HANDLE handle) : handle(handle) {}
  const HANDLE handle;
};

DeviceMutex* CreateDeviceMutex() {
  const HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (handle == nullptr) return nullptr;
  DeviceMutex* mutex = new (std::nothrow) DeviceMutex(handle);
  if (mutex == nullptr) CloseHandle(handle);
  return mutex;
}

void DestroyDeviceMutex(DeviceMutex* mutex) {
  if (mutex == nullptr) return;
  CloseHandle(mutex->handle);
  delete mutex;
}

MutexWait LockDeviceMutex(DeviceMutex* mutex, std::uint32_t timeout_ms) {
  if (mutex == nullptr) return MutexWait::kFailed;
  static_assert(kWaitInfinite == INFINITE);
  switch (WaitForSingleObject(mutex->handle, timeout_ms)) {
    case WAIT_OBJECT_0:
      return MutexWait::kAcquired;
    case WAIT_TIMEOUT:
      return MutexWait::kTimeout;
    case WAIT_ABANDONED:
      // The last holder ended without releasing it and this thread now owns it. The caller is
      // told the lock failed, so it must not keep it either: give it back, or nobody could take
      // it again.
      ReleaseMutex(mutex->handle);
      return MutexWait::kFailed;
    default:
      return MutexWait::kFailed;
  }
}

bool UnlockDeviceMutex(DeviceMutex* mutex) { return mutex != nullptr && ReleaseMutex(mutex->handle) != FALSE; }

}  // namespace qvskf::platform
