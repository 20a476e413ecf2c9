// Device half of the POSIX platform. Placeholder until the virtual-key transport lands: no key is
// ever found and nothing can be opened.
#include "platform/platform.h"

namespace qvskf::platform {

std::vector<std::string> EnumerateKeyPaths(std::size_t) { return {}; }

void WaitForKeyChange(std::uint32_t max_ms) { SleepMilliseconds(max_ms); }

DeviceHandle OpenDevice(const char*) { return kNoDevice; }

void CloseDevice(DeviceHandle) {}

bool ScsiPassThrough(DeviceHandle, std::span<const std::uint8_t>, DataDirection, std::uint8_t*,
                     std::uint32_t, std::uint32_t, std::uint32_t*) {
  return false;
}

}  // namespace qvskf::platform
