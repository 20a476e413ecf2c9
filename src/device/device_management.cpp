// The device-management exports: listing keys, connecting, disconnecting, asking the state.
#include <cstdint>
#include <cstring>

#include "device/registry.h"
#include "device/reset.h"
#include "device/trace.h"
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

extern "C" ULONG SKF_CALL SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  ExportTrace trace("SKF_ConnectDev");
  Progress(__LINE__, "SKF_ConnectDev", "SKF_ConnectDev start\n");
  if (szName == nullptr || phDev == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // A name that does not fit the record is refused, not truncated: a truncated path could name
  // another device.
  if (strnlen(szName, kDevicePathSize) >= kDevicePathSize) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (DeviceNode* existing = DeviceManger_Seek(szName); existing != nullptr) {
    *phDev = existing;
    return trace.Quiet(SAR_OK);
  }
  DeviceNode* node = DeviceManager_Alloc(szName);
  if (node == nullptr) return trace.Fail(SAR_MEMORYERR, __LINE__);
  *phDev = nullptr;
  if (DeviceManager_Open(node) != 0) {
    // A record that never connected is taken out again, so the next connect tries afresh.
    DeviceManager_Release(node);
    return trace.Fail(SAR_MEMORYERR, __LINE__);
  }
  *phDev = node;
  SkfResetDev(node);
  Progress(__LINE__, "SKF_ConnectDev", "SKF_ConnectDev end,phDev=%x\n",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(node)));
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_DisConnectDev(DEVHANDLE hDev) {
  ExportTrace trace("SKF_DisConnectDev");
  Progress(__LINE__, "SKF_DisConnectDev", "SKF_DisConnectDev start,hDev=%x\n",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hDev)));
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // A handle that is not a registered record is not read: it may be freed memory. The record is
  // taken out of the registry first, so that of two threads disconnecting the same handle only
  // one closes its OS handle and frees it.
  DeviceNode* node = FindDevice(hDev);
  if (node == nullptr || !DeviceManager_Unlink(node)) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  DeviceManager_Close(node);
  DeviceManager_Free(node);
  Progress(__LINE__, "SKF_DisConnectDev", "SKF_DisConnectDev end,ret==%x\n", 0u);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  ExportTrace trace("SKF_GetDevState");
  if (pulDevState == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  *pulDevState = DeviceManger_Seek(szDevName) != nullptr ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
  return trace.Ok();
}
