// The five card commands behind the application exports.
#ifndef QVSKF_OBJECTS_APPLICATION_COMMANDS_H
#define QVSKF_OBJECTS_APPLICATION_COMMANDS_H

#include <array>
#include <cstdint>
#include <string_view>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

using ApplicationRecord = std::array<std::uint8_t, kApplicationRecordSize>;

struct NewApplication {
  std::string_view name;        // at most 32 characters
  std::string_view admin_pin;   // 1 to 13 characters
  ULONG admin_retry_count;
  std::string_view user_pin;    // 1 to 13 characters
  ULONG user_retry_count;
  ULONG create_file_rights;
};

// Create application (80 20): 6A84 -> SAR_NO_ROOM, 6A89 -> SAR_APPLICATION_EXISTS.
[[nodiscard]] ULONG CreateApplicationCommand(DeviceNode& node, const NewApplication& app);
// Enumerate applications (80 22), handed over by the enumeration rule.
[[nodiscard]] ULONG EnumApplicationsCommand(DeviceNode& node, char* buffer, ULONG* size);
// Delete application (80 24).
[[nodiscard]] ULONG DeleteApplicationCommand(DeviceNode& node, std::string_view name);
// Open application (80 26): the 10-byte record; 6A8B -> SAR_APPLICATION_NOT_EXISTS. `record` is
// written only on success.
[[nodiscard]] ULONG OpenApplicationCommand(DeviceNode& node, std::string_view name, ApplicationRecord& record);
// Close application (80 28): 6A88 -> SAR_APPLICATION_NOT_EXISTS.
[[nodiscard]] ULONG CloseApplicationCommand(DeviceNode& node, const std::uint8_t* application_id);

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_APPLICATION_COMMANDS_H
