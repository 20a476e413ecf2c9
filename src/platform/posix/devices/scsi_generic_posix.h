// Real keys on Linux: SCSI generic devices (/dev/sgN) whose vendor and model, as sysfs shows them
// from the device's INQUIRY data, are the key's, driven with the SG_IO ioctl.
//
// The sysfs directory and the SG_IO call are parameters so that tests can give a made-up tree
// and a recording ioctl; the device half always passes kSysfsScsiGenericDir and SgIoIoctl.
#ifndef QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H
#define QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H

#include <scsi/sg.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qvskf::platform::posix {

inline constexpr char kSysfsScsiGenericDir[] = "/sys/class/scsi_generic";
inline constexpr unsigned kSenseSize = 24;

// The bound on one request to a real key unless QVSKF_SCSI_TIMEOUT sets another. The driver
// time-outs the core passes (1,500 s for a send, 15,000 s for a receive) are the Windows driver's;
// on Linux a key that stops answering would hold its caller, and usb-storage's one command slot
// with it, for that long. When SG_IO's time-out runs out the kernel aborts the command, resets the
// device and answers with a host status (DID_TIME_OUT), which fails the request.
inline constexpr std::uint32_t kDefaultRequestBoundSeconds = 60;
inline constexpr std::uint32_t kMaxRequestBoundSeconds = 3600;
// The fingerprint module's answer (FD 80) may wait for a finger on the sensor: it is bounded by
// this, or by the request bound where that is longer.
inline constexpr std::uint32_t kFingerAnswerBoundSeconds = 300;

using SgIoFunction = int (*)(int fd, sg_io_hdr_t* io);

// ioctl(fd, SG_IO, io).
int SgIoIoctl(int fd, sg_io_hdr_t* io);

// "/dev/sgN" for each sgN under sysfs_dir whose device/vendor is "QVX" and device/model "Mass
// Storage MSD" (case and surrounding blanks ignored), sorted by name. Entries that are not sgN,
// and ones whose files cannot be read, are skipped.
std::vector<std::string> ScsiGenericKeyPaths(const char* sysfs_dir);

// The request bound from the text of QVSKF_SCSI_TIMEOUT: whole seconds, 1 to 3600, decimal digits
// only; kDefaultRequestBoundSeconds when it is not set; nullopt when it is malformed (every request
// then fails: a setting that is wrong is never silently replaced by the default).
std::optional<std::uint32_t> RequestBoundSeconds(const std::optional<std::string>& setting);

// The SG_IO time-out, in milliseconds, of a request with this CDB: the caller's time-out, cut to
// bound_s (to kFingerAnswerBoundSeconds, or bound_s where longer, for the fingerprint module's
// answer).
unsigned SgIoTimeoutMs(std::span<const std::uint8_t> cdb, std::uint32_t timeout_s, std::uint32_t bound_s);

// One request by SG_IO: the CDB, the data phase (to the device for kOut, from it for kIn), the
// time-out as SgIoTimeoutMs gives it, a 24-byte sense buffer. True, with the byte count, only when
// the ioctl succeeded and the SCSI, host and driver status are all good (a request that ran out of
// time ends with a host status); a data-out that the device did not take whole is a failure, a
// data-in may be short (the count says how much came).
bool ScsiGenericPassThrough(int fd, std::span<const std::uint8_t> cdb, DataDirection direction, std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t timeout_s, std::uint32_t bound_s,
                            std::uint32_t* transferred, SgIoFunction sg_io);

}  // namespace qvskf::platform::posix

#endif  // QVSKF_PLATFORM_POSIX_DEVICES_SCSI_GENERIC_POSIX_H
