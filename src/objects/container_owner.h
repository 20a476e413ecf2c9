// Where an open container's commands go: the device of the application slot it was opened through.
#ifndef QVSKF_OBJECTS_CONTAINER_OWNER_H
#define QVSKF_OBJECTS_CONTAINER_OWNER_H

#include <cstring>
#include <string_view>

#include "device/device_node.h"

namespace qvskf {

// The device behind a container slot, or nullptr when the slot was never filled by an open. The
// application need not be open still: closing an application leaves its containers usable.
[[nodiscard]] inline DeviceNode* ContainerDevice(const ContainerSlot& container) {
  return container.application != nullptr ? container.application->device : nullptr;
}

// The container's name as the slot holds it: up to 64 characters, no terminator when full.
[[nodiscard]] inline std::string_view ContainerName(const ContainerSlot& container) {
  return {container.name, strnlen(container.name, kContainerNameSize)};
}

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_CONTAINER_OWNER_H
