// Real keys on Linux: SCSI generic devices (/dev/sgN) whose vendor and model, as sysfs shows them
// from the device's INQUIRY data, are the key's, driven with the SG_IO ioctl.
//
// The sysfs directory and the SG_IO call are parameters so that tests can give a made-up tree
// and a recording ioctl; the device half always passes kSysfsScsiGenericDir and SgIoIoctl.
#ifndef QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H
#define QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H

#include <scsi/sg.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qvskf::platform::posix {

inline constexpr char kSysfsScsiGenericDir[] = "/sys/class/scsi_generic";
inline constexpr unsigned kSenseSize = 24;

using SgIoFunction = int (*)(int fd, sg_io_hdr_t* io);

// ioctl(fd, SG_IO, io).
int SgIoIoctl(int fd, sg_io_hdr_t* io);

// "/dev/sgN" for each sgN under sysfs_dir whose device/vendor is "QVX" and device/model "Mass
// Storage MSD" (case and surrounding blanks ignored), sorted by name. Entries that are not sgN,
// and ones whose files cannot be read, are skipped.
std::vector<std::string> ScsiGenericKeyPaths(const char* sysfs_dir);

// One request by SG_IO: the CDB, the data phase (to the device for kOut, from it for kIn), the
// time-out in milliseconds, a 24-byte sense buffer. True, with the byte count, only when the ioctl
// succeeded and the SCSI, host and driver status are all good; a data-out that the device did not
// take whole is a failure, a data-in may be short (the count says how much came).
bool ScsiGenericPassThrough(int fd, std::span<const std::uint8_t> cdb, DataDirection direction, std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t timeout_s, std::uint32_t* transferred,
                            SgIoFunction sg_io);

}  // namespace qvskf::platform::posix

#endif  // QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H
