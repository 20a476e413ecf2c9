// ffs_descriptors.h - what the key writes to its FunctionFS ep0 before it can be bound: the
// interface at full, high and super speed (one mass-storage interface, SCSI transparent command
// set, Bulk-Only Transport, a bulk-in and a bulk-out endpoint, in that order: ep1 and ep2), and
// its string table.
#ifndef VKEY_USB_FFS_DESCRIPTORS_H
#define VKEY_USB_FFS_DESCRIPTORS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vkey::usb {

inline constexpr std::uint8_t kClassMassStorage = 0x08;
inline constexpr std::uint8_t kSubclassScsiTransparent = 0x06;
inline constexpr std::uint8_t kProtocolBulkOnly = 0x50;

// The descriptors, in the version-2 layout with full-, high- and super-speed sets.
std::vector<std::uint8_t> FunctionDescriptors();
// The strings (US English): the interface's name.
std::vector<std::uint8_t> FunctionStrings(const std::string& interface_name);

}  // namespace vkey::usb

#endif  // VKEY_USB_FFS_DESCRIPTORS_H
