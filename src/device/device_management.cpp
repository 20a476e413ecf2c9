// The device-management exports: listing keys, connecting, disconnecting, asking the state.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/registry.h"
#include "device/reset.h"
#include "device/trace.h"
#include "platform/platform.h"
#include "skf.h"

using namespace qvskf;

extern "C" ULONG SKF_CALL SKF_EnumDev(BOOL /*bPresent: only present keys are ever listed*/, LPSTR szNameList,
                                      ULONG* pulSize) {
  ExportTrace trace("SKF_EnumDev");
  Progress(__LINE__, "SKF_EnumDev", "SKF_EnumDev start\n");
  if (pulSize == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const ULONG size = DeviceManager_DeviceList(szNameList, *pulSize);
  if (szNameList != nullptr && *pulSize < size) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulSize = size;
  Progress(__LINE__, "SKF_EnumDev", "SKF_EnumDev end\n");
  return trace.Ok();
}

namespace {

// Connects of one path are serialised: of two threads connecting one path, the second finds the
// record the first registered instead of failing to open a device the first holds. Connects of
// other paths go on meanwhile: a key slow to open or to answer its reset holds up no other key.
std::mutex g_connect_lock;               // guards g_connecting
std::condition_variable g_connect_done;  // a connect ended
std::vector<std::string> g_connecting;   // the paths being connected

// The connect of one path, from the moment no other connect of that path is in progress until
// it ends. False when memory ran out.
class PathConnect {
 public:
  explicit PathConnect(std::string_view path) {
    try {
      path_.assign(path);
      std::unique_lock<std::mutex> lock(g_connect_lock);
      g_connect_done.wait(
          lock, [this] { return std::find(g_connecting.begin(), g_connecting.end(), path_) == g_connecting.end(); });
      g_connecting.push_back(path_);
      held_ = true;
    } catch (const std::bad_alloc&) {
      held_ = false;
    }
  }
  ~PathConnect() {
    if (!held_) return;
    {
      std::lock_guard<std::mutex> lock(g_connect_lock);
      g_connecting.erase(std::find(g_connecting.begin(), g_connecting.end(), path_));
    }
    g_connect_done.notify_all();
  }
  PathConnect(const PathConnect&) = delete;
  PathConnect& operator=(const PathConnect&) = delete;

  explicit operator bool() const { return held_; }

 private:
  std::string path_;
  bool held_ = false;
};

}  // namespace

extern "C" ULONG SKF_CALL SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  ExportTrace trace("SKF_ConnectDev");
  Progress(__LINE__, "SKF_ConnectDev", "SKF_ConnectDev start\n");
  if (szName == nullptr || phDev == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // A name that does not fit the record is refused, not truncated: a truncated path could name
  // another device.
  if (strnlen(szName, kDevicePathSize) >= kDevicePathSize) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const PathConnect connecting(std::string_view(szName, strnlen(szName, kDevicePathSize)));
  if (!connecting) return trace.Fail(SAR_MEMORYERR, __LINE__);
  if (const DeviceRef existing = DeviceManger_Seek(szName)) {
    *phDev = CurrentHandle(*existing, HandleKind::kDevice);
    return trace.Quiet(SAR_OK);
  }
  // The record is registered only once its device is open and reset: no other thread can find
  // it, use it or disconnect it before then.
  const std::shared_ptr<DeviceNode> node = DeviceManager_Alloc(szName);
  if (node == nullptr) return trace.Fail(SAR_MEMORYERR, __LINE__);
  *phDev = nullptr;
  // A key whose node this user may not open is SAR_FILEERR; one that is held, or gone, SAR_MEMORYERR.
  if (const int opened = DeviceManager_Open(node.get()); opened != 0) {
    return trace.Fail(opened == -3 ? SAR_FILEERR : SAR_MEMORYERR, __LINE__);
  }
  SkfResetDev(node.get());
  if (!DeviceManager_Register(node)) {
    DeviceManager_Close(node.get());
    return trace.Fail(SAR_MEMORYERR, __LINE__);
  }
  *phDev = CurrentHandle(*node, HandleKind::kDevice);
  Progress(__LINE__, "SKF_ConnectDev", "SKF_ConnectDev end,phDev=%x\n",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(*phDev)));
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_DisConnectDev(DEVHANDLE hDev) {
  ExportTrace trace("SKF_DisConnectDev");
  Progress(__LINE__, "SKF_DisConnectDev", "SKF_DisConnectDev start,hDev=%x\n",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hDev)));
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // The record is taken out of the registry first: new calls with the handle fail from here on,
  // and of two threads disconnecting the same handle only one gets this far. Calls still inside
  // the record keep it alive; the OS handle is closed once the exchange in flight (if any) ends,
  // and the record is freed when its last user leaves.
  DeviceRef node = DeviceManager_Unlink(hDev);
  if (!node) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  DeviceManager_Close(node.get());
  DeviceManager_Release(std::move(node));
  Progress(__LINE__, "SKF_DisConnectDev", "SKF_DisConnectDev end,ret==%x\n", 0u);
  return trace.Ok();
}

namespace {

// A key is present when this process has it connected, or when enumeration lists its name now
// (plugged in, not connected here yet). The key itself is not asked.
bool IsKeyPresent(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (DeviceManger_Seek(name)) return true;
  const std::vector<std::string> paths = platform::EnumerateKeyPaths(kMaxKeyPaths);
  return std::find(paths.begin(), paths.end(), std::string_view(name)) != paths.end();
}

}  // namespace

extern "C" ULONG SKF_CALL SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  ExportTrace trace("SKF_GetDevState");
  if (pulDevState == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  *pulDevState = IsKeyPresent(szDevName) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
  return trace.Ok();
}
