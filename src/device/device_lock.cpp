// Locking a device for one caller: the device mutex, recursive and owned by a thread.
#include <cstdint>

#include "device/registry.h"
#include "device/trace.h"
#include "platform/platform.h"
#include "skf.h"

using namespace qvskf;

namespace {

unsigned HandleText(const void* handle) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)); }

}  // namespace

extern "C" ULONG SKF_CALL SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  ExportTrace trace("SKF_LockDev");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The connection marker is not consulted: the mutex belongs to the record, not to the link.
  DeviceNode* node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  ULONG rv = SAR_FAIL;
  switch (platform::LockDeviceMutex(node->mutex, ulTimeOut)) {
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
  DeviceNode* node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // Releasing fails unless the calling thread holds the mutex.
  const ULONG rv = platform::UnlockDeviceMutex(node->mutex) ? SAR_OK : SAR_FAIL;
  Progress(__LINE__, "DeviceManager_Unlock", "DeviceList unlock dev=%x,ret=%x\n", HandleText(hDev),
           static_cast<unsigned>(rv));
  return trace.Finish(rv, __LINE__);
}
