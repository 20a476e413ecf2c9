// The OS handle of an opened key as the device record keeps it: the Windows handle's low 32 bits,
// widened again by sign extension whenever it goes back to the system. Kernel handles are
// 32-bit significant on 64-bit Windows (so that 32- and 64-bit processes can share them), and
// INVALID_HANDLE_VALUE narrows to -1, the record's "no device".
#ifndef QVSKF_PLATFORM_WINDOWS_DEVICES_DEVICE_HANDLE_WINDOWS_H
#define QVSKF_PLATFORM_WINDOWS_DEVICES_DEVICE_HANDLE_WINDOWS_H

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

namespace qvskf::platform {

inline DeviceHandle NarrowHandle(HANDLE handle) {
  return static_cast<DeviceHandle>(reinterpret_cast<std::intptr_t>(handle));
}

inline HANDLE WidenHandle(DeviceHandle handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_WINDOWS_DEVICES_DEVICE_HANDLE_WINDOWS_H
