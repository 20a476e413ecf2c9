// scsi_cdrom.h - the key's SCSI side as the host's drivers see it: a CD-ROM drive (peripheral
// device type 5) with no disc in it, answering what the kernel's drivers send while binding and
// idling, plus the four vendor commands that carry card commands and fingerprint packets. Those go
// to the same session (wire_session.h) as a socket request, so the card answers alike both ways.
#ifndef VKEY_USB_SCSI_CDROM_H
#define VKEY_USB_SCSI_CDROM_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/wire_session.h"
#include "usb/bulk_only.h"

namespace vkey::usb {

// INQUIRY identity (what the library looks for in sysfs).
inline constexpr char kInquiryVendor[] = "QVX";
inline constexpr char kInquiryProduct[] = "Mass Storage MSD";
inline constexpr char kInquiryRevision[] = "1.00";

// Fixed-format sense: key, additional sense code and qualifier.
struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};

inline constexpr Sense kSenseNone{0x00, 0x00, 0x00};
inline constexpr Sense kSenseNoMedium{0x02, 0x3A, 0x00};          // NOT READY, MEDIUM NOT PRESENT
inline constexpr Sense kSenseInvalidOpcode{0x05, 0x20, 0x00};     // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
inline constexpr Sense kSenseInvalidField{0x05, 0x24, 0x00};      // ILLEGAL REQUEST, INVALID FIELD IN CDB
inline constexpr Sense kSenseSavingUnsupported{0x05, 0x39, 0x00};  // ILLEGAL REQUEST, SAVING PARAMETERS NOT SUPPORTED
inline constexpr Sense kSenseSequenceError{0x05, 0x2C, 0x00};     // ILLEGAL REQUEST, COMMAND SEQUENCE ERROR

class ScsiCdrom : public CommandTarget {
 public:
  // serial: the unit serial number (the key's), for the serial-number page.
  ScsiCdrom(server::WireSession& session, std::string serial) : session_(session), serial_(std::move(serial)) {}

  CommandPlan Begin(std::span<const std::uint8_t> command, std::uint32_t host_length) override;
  bool FinishOut(std::span<const std::uint8_t> data) override;

  // Power-on: no sense pending, no vendor command half done.
  void PowerOn();

  [[nodiscard]] const Sense& sense() const { return sense_; }

 private:
  CommandPlan In(std::vector<std::uint8_t> data, std::size_t allocation);
  CommandPlan Fail(const Sense& sense);
  CommandPlan Inquiry(std::span<const std::uint8_t> cdb);
  CommandPlan RequestSense(std::span<const std::uint8_t> cdb);
  CommandPlan ModeSense(std::span<const std::uint8_t> cdb, bool ten);
  CommandPlan GetConfiguration(std::span<const std::uint8_t> cdb);
  CommandPlan GetEventStatus(std::span<const std::uint8_t> cdb);
  CommandPlan ReportLuns(std::span<const std::uint8_t> cdb);
  CommandPlan Vendor(std::span<const std::uint8_t> cdb, std::uint32_t host_length);

  server::WireSession& session_;
  std::string serial_;
  Sense sense_ = kSenseNone;
  std::vector<std::uint8_t> out_command_;  // the data-out vendor command Begin planned
};

}  // namespace vkey::usb

#endif  // VKEY_USB_SCSI_CDROM_H
