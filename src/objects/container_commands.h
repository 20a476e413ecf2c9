// The eight card commands behind the container and certificate exports.
#ifndef QVSKF_OBJECTS_CONTAINER_COMMANDS_H
#define QVSKF_OBJECTS_CONTAINER_COMMANDS_H

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

using ContainerId = std::array<std::uint8_t, 2>;

// Create container (80 40): 6E02 -> SAR_CONTAINER_EXISTS. The two bytes it answers are not used.
[[nodiscard]] ULONG CreateContainerCommand(DeviceNode& node, const std::uint8_t* application_id,
                                           std::string_view name);
// Open container (80 42): the container ID; 6A91 -> SAR_CONTAINER_NOT_EXISTS. `id` is written only
// on success.
[[nodiscard]] ULONG OpenContainerCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                                         ContainerId& id);
// Close container (80 44).
[[nodiscard]] ULONG CloseContainerCommand(DeviceNode& node, const std::uint8_t* application_id,
                                          const std::uint8_t* container_id);
// Enumerate containers (80 46), handed over by the enumeration rule.
[[nodiscard]] ULONG EnumContainersCommand(DeviceNode& node, const std::uint8_t* application_id, char* buffer,
                                          ULONG* size);
// Delete container (80 48).
[[nodiscard]] ULONG DeleteContainerCommand(DeviceNode& node, const std::uint8_t* application_id,
                                           std::string_view name);
// Get container type (80 4A): the 11-byte type record, written only on success.
[[nodiscard]] ULONG GetContainerTypeCommand(DeviceNode& node, const std::uint8_t* application_id,
                                            std::string_view name, ContainerTypeRecord& record);
// Import certificate (80 4C) for the signing (sign_flag 1) or exchange (0) key.
[[nodiscard]] ULONG ImportCertificateCommand(DeviceNode& node, const std::uint8_t* application_id,
                                             const std::uint8_t* container_id, std::uint8_t sign_flag,
                                             std::span<const std::uint8_t> certificate);
// Export certificate (80 4E). With `out` null, *length becomes the certificate's length. With a
// buffer, the certificate is copied when *length holds it, else SAR_BUFFER_TOO_SMALL with *length
// unchanged. Any failure leaves *length alone.
[[nodiscard]] ULONG ExportCertificateCommand(DeviceNode& node, const std::uint8_t* application_id,
                                             const std::uint8_t* container_id, std::uint8_t sign_flag,
                                             std::uint8_t* out, ULONG* length);

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_CONTAINER_COMMANDS_H
