// What an ECC command needs from an open container: the device that holds it, and the
// application ID and container ID that the container's commands carry.
#ifndef QVSKF_ECC_CONTAINER_SCOPE_H
#define QVSKF_ECC_CONTAINER_SCOPE_H

#include <array>
#include <cstdint>

#include "device/device_node.h"
#include "device/registry.h"
#include "skf.h"

namespace qvskf {

// The device is pinned for as long as the scope lives (the call that resolved it).
struct ContainerScope {
  DeviceRef device;
  std::array<std::uint8_t, 2> application_id{};
  std::array<std::uint8_t, 2> container_id{};
};

// True when the handle is the container slot of a registered device and that slot is open
// (marker 0x96); `scope` is then filled.
[[nodiscard]] bool ResolveOpenContainer(HCONTAINER handle, ContainerScope& scope);

}  // namespace qvskf

#endif  // QVSKF_ECC_CONTAINER_SCOPE_H
