// The six card commands behind the file exports. Each carries the open application's ID.
#ifndef QVSKF_OBJECTS_FILE_COMMANDS_H
#define QVSKF_OBJECTS_FILE_COMMANDS_H

#include <cstdint>
#include <span>
#include <string_view>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

// What the card tells about a file.
struct FileInfo {
  std::uint32_t size;
  std::uint32_t read_rights;
  std::uint32_t write_rights;
};

// Create file (80 30): 6A92 -> SAR_FILE_ALREADY_EXIST.
[[nodiscard]] ULONG CreateFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                                      ULONG size, ULONG read_rights, ULONG write_rights);
// Delete file (80 32).
[[nodiscard]] ULONG DeleteFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name);
// Enumerate files (80 34), handed over by the enumeration rule.
[[nodiscard]] ULONG EnumFilesCommand(DeviceNode& node, const std::uint8_t* application_id, char* buffer, ULONG* size);
// Get file information (80 36). `info` is written only on success.
[[nodiscard]] ULONG GetFileInfoCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                                       FileInfo& info);
// Read file (80 38). `out` (capacity *out_length) receives the bytes the card sends when they fit:
// else SAR_BUFFER_TOO_SMALL with *out_length unchanged. A card refusal sets *out_length to 0.
[[nodiscard]] ULONG ReadFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                                    std::uint16_t offset, std::uint16_t size, std::uint8_t* out, ULONG* out_length);
// Write file (80 3A).
[[nodiscard]] ULONG WriteFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                                     std::uint16_t offset, std::span<const std::uint8_t> data);

}  // namespace qvskf

#endif  // QVSKF_OBJECTS_FILE_COMMANDS_H
