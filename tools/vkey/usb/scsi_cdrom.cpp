// scsi_cdrom.cpp - the CD-ROM drive's commands and the vendor commands of the key.
#include "usb/scsi_cdrom.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "server/wire.h"

namespace vkey::usb {
namespace {

enum Opcode : std::uint8_t {
  kTestUnitReady = 0x00,
  kRequestSense = 0x03,
  kInquiry = 0x12,
  kModeSense6 = 0x1A,
  kStartStopUnit = 0x1B,
  kPreventAllowRemoval = 0x1E,
  kReadCapacity = 0x25,
  kReadToc = 0x43,
  kGetConfiguration = 0x46,
  kGetEventStatus = 0x4A,
  kModeSense10 = 0x5A,
  kReportLuns = 0xA0,
};

constexpr std::uint8_t kPeripheralCdrom = 0x05;
constexpr std::uint8_t kRemovable = 0x80;
constexpr std::uint8_t kVersionSpc3 = 0x05;
constexpr std::uint8_t kResponseFormat = 0x02;
constexpr std::size_t kStandardInquirySize = 36;
constexpr std::size_t kFixedSenseSize = 18;
constexpr std::uint8_t kPageCapabilities = 0x2A;  // CD capabilities and mechanical status
constexpr std::uint8_t kPageAll = 0x3F;
constexpr std::uint8_t kVpdSupportedPages = 0x00;
constexpr std::uint8_t kVpdSerialNumber = 0x80;
constexpr std::uint8_t kEventClassMedia = 0x04;
constexpr std::uint8_t kEventClassMediaBit = 1u << kEventClassMedia;
constexpr std::uint8_t kNoEventAvailable = 0x80;
// 4x, in kB/s as the capabilities page gives speeds.
constexpr std::uint16_t kReadSpeed = 706;

std::uint16_t Big16(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
std::uint32_t Big32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
void PutBig16(std::vector<std::uint8_t>& v, std::size_t at, std::size_t value) {
  v[at] = static_cast<std::uint8_t>(value >> 8);
  v[at + 1] = static_cast<std::uint8_t>(value);
}

// The length of the command an opcode starts, from its group; 0 for the vendor groups.
std::size_t CommandLength(std::uint8_t opcode) {
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 0;
  }
}

void PutText(std::vector<std::uint8_t>& v, std::size_t at, std::size_t width, const char* text) {
  const std::size_t n = std::min(width, std::strlen(text));
  std::memset(v.data() + at, ' ', width);
  std::memcpy(v.data() + at, text, n);
}

bool StartsWith(std::span<const std::uint8_t> cdb, const std::uint8_t (&prefix)[2]) {
  return cdb.size() >= 2 && cdb[0] == prefix[0] && cdb[1] == prefix[1];
}

// The capabilities page: a tray that can be locked and ejected, reading at 4x, nothing written.
std::vector<std::uint8_t> CapabilitiesPage(bool changeable) {
  std::vector<std::uint8_t> page(22, 0);
  page[0] = kPageCapabilities;
  page[1] = static_cast<std::uint8_t>(page.size() - 2);
  if (changeable) return page;  // nothing in it can be changed
  page[6] = 0x29;               // tray loading, eject, lock
  PutBig16(page, 8, kReadSpeed);
  PutBig16(page, 14, kReadSpeed);
  return page;
}

struct Feature {
  std::uint16_t code;
  bool current;
  std::vector<std::uint8_t> bytes;
};

// The drive's features: profile list (CD-ROM, not current: no disc), core (USB), morphing (the
// event status is polled), removable medium (a tray).
std::vector<Feature> Features() {
  return {
      {0x0000, true, {0x00, 0x00, 0x03, 0x04, 0x00, 0x08, 0x00, 0x00}},
      {0x0001, true, {0x00, 0x01, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}},
      {0x0002, true, {0x00, 0x02, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {0x0003, true, {0x00, 0x03, 0x03, 0x04, 0x29, 0x00, 0x00, 0x00}},
  };
}

}  // namespace

void ScsiCdrom::PowerOn() {
  sense_ = kSenseNone;
  out_command_.clear();
  session_.Reset();
}

CommandPlan ScsiCdrom::In(std::vector<std::uint8_t> data, std::size_t allocation) {
  if (data.size() > allocation) data.resize(allocation);
  sense_ = kSenseNone;
  CommandPlan plan;
  plan.phase = CommandPlan::Phase::kIn;
  plan.data_in = std::move(data);
  return plan;
}

CommandPlan ScsiCdrom::Fail(const Sense& sense) {
  sense_ = sense;
  CommandPlan plan;
  plan.passed = false;
  return plan;
}

CommandPlan ScsiCdrom::Begin(std::span<const std::uint8_t> command, std::uint32_t host_length) {
  out_command_.clear();
  if (command.empty()) return Fail(kSenseInvalidOpcode);
  const std::uint8_t opcode = command[0];
  const std::size_t needed = CommandLength(opcode);
  switch (opcode) {
    case kTestUnitReady:
    case kRequestSense:
    case kInquiry:
    case kModeSense6:
    case kStartStopUnit:
    case kPreventAllowRemoval:
    case kReadCapacity:
    case kReadToc:
    case kGetConfiguration:
    case kGetEventStatus:
    case kModeSense10:
    case kReportLuns:
      if (command.size() < needed) return Fail(kSenseInvalidField);
      break;
    default:
      break;
  }
  switch (opcode) {
    case kTestUnitReady:
    case kReadCapacity:
    case kReadToc:
      return Fail(kSenseNoMedium);  // a drive with no disc in it
    case kStartStopUnit:
    case kPreventAllowRemoval:
      sense_ = kSenseNone;
      return CommandPlan{};
    case kRequestSense:
      return RequestSense(command);
    case kInquiry:
      return Inquiry(command);
    case kModeSense6:
      return ModeSense(command, false);
    case kModeSense10:
      return ModeSense(command, true);
    case kGetConfiguration:
      return GetConfiguration(command);
    case kGetEventStatus:
      return GetEventStatus(command);
    case kReportLuns:
      return ReportLuns(command);
    default:
      return Vendor(command, host_length);
  }
}

CommandPlan ScsiCdrom::Inquiry(std::span<const std::uint8_t> cdb) {
  const bool vital = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  const std::size_t allocation = Big16(&cdb[3]);
  if ((cdb[1] & 0x02) != 0 || (!vital && page != 0)) return Fail(kSenseInvalidField);
  if (!vital) {
    std::vector<std::uint8_t> data(kStandardInquirySize, 0);
    data[0] = kPeripheralCdrom;
    data[1] = kRemovable;
    data[2] = kVersionSpc3;
    data[3] = kResponseFormat;
    data[4] = static_cast<std::uint8_t>(kStandardInquirySize - 5);
    PutText(data, 8, 8, kInquiryVendor);
    PutText(data, 16, 16, kInquiryProduct);
    PutText(data, 32, 4, kInquiryRevision);
    return In(std::move(data), allocation);
  }
  if (page == kVpdSupportedPages) {
    return In({kPeripheralCdrom, kVpdSupportedPages, 0x00, 0x02, kVpdSupportedPages, kVpdSerialNumber}, allocation);
  }
  if (page == kVpdSerialNumber) {
    std::vector<std::uint8_t> data{kPeripheralCdrom, kVpdSerialNumber, 0x00,
                                   static_cast<std::uint8_t>(std::min<std::size_t>(serial_.size(), 0xFF))};
    data.insert(data.end(), serial_.begin(), serial_.begin() + data[3]);
    return In(std::move(data), allocation);
  }
  return Fail(kSenseInvalidField);
}

CommandPlan ScsiCdrom::RequestSense(std::span<const std::uint8_t> cdb) {
  // Always fixed format, and the sense is given once: then there is none.
  std::vector<std::uint8_t> data(kFixedSenseSize, 0);
  data[0] = 0x70;  // current error, fixed format
  data[2] = sense_.key;
  data[7] = static_cast<std::uint8_t>(kFixedSenseSize - 8);
  data[12] = sense_.asc;
  data[13] = sense_.ascq;
  return In(std::move(data), cdb[4]);
}

CommandPlan ScsiCdrom::ModeSense(std::span<const std::uint8_t> cdb, bool ten) {
  const std::uint8_t control = cdb[2] >> 6;  // current, changeable, default, saved
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::size_t allocation = ten ? Big16(&cdb[7]) : cdb[4];
  if (control == 3) return Fail(kSenseSavingUnsupported);
  if (!((page == kPageCapabilities && subpage == 0) || (page == kPageAll && (subpage == 0 || subpage == 0xFF)))) {
    return Fail(kSenseInvalidField);
  }
  const std::vector<std::uint8_t> body = CapabilitiesPage(control == 1);
  // Header with no block descriptor: the mode data length counts what follows it.
  const std::size_t header = ten ? 8 : 4;
  std::vector<std::uint8_t> data(header, 0);
  data.insert(data.end(), body.begin(), body.end());
  if (ten) {
    PutBig16(data, 0, data.size() - 2);
  } else {
    data[0] = static_cast<std::uint8_t>(data.size() - 1);
  }
  return In(std::move(data), allocation);
}

CommandPlan ScsiCdrom::GetConfiguration(std::span<const std::uint8_t> cdb) {
  const std::uint8_t requested = cdb[1] & 0x03;  // 0 all, 1 current ones, 2 the one named
  const std::uint16_t start = Big16(&cdb[2]);
  const std::size_t allocation = Big16(&cdb[7]);
  if (requested == 3) return Fail(kSenseInvalidField);
  std::vector<std::uint8_t> data(8, 0);  // current profile 0: no disc
  for (const Feature& feature : Features()) {
    const bool wanted = requested == 2 ? feature.code == start : feature.code >= start && (requested == 0 || feature.current);
    if (wanted) data.insert(data.end(), feature.bytes.begin(), feature.bytes.end());
  }
  const std::size_t length = data.size() - 4;
  data[0] = static_cast<std::uint8_t>(length >> 24);
  data[1] = static_cast<std::uint8_t>(length >> 16);
  PutBig16(data, 2, length & 0xFFFF);
  return In(std::move(data), allocation);
}

CommandPlan ScsiCdrom::GetEventStatus(std::span<const std::uint8_t> cdb) {
  // Only polled: the drive reports no event asynchronously.
  if ((cdb[1] & 0x01) == 0) return Fail(kSenseInvalidField);
  const std::uint8_t classes = cdb[4];
  const std::size_t allocation = Big16(&cdb[7]);
  if ((classes & kEventClassMediaBit) == 0) {
    return In({0x00, 0x02, kNoEventAvailable, kEventClassMediaBit}, allocation);
  }
  // No change; no disc present, tray closed.
  return In({0x00, 0x06, kEventClassMedia, kEventClassMediaBit, 0x00, 0x00, 0x00, 0x00}, allocation);
}

CommandPlan ScsiCdrom::ReportLuns(std::span<const std::uint8_t> cdb) {
  const std::uint32_t allocation = Big32(&cdb[6]);
  if (allocation < 16) return Fail(kSenseInvalidField);
  std::vector<std::uint8_t> data(16, 0);
  data[3] = 8;  // one LUN, 0
  return In(std::move(data), allocation);
}

CommandPlan ScsiCdrom::Vendor(std::span<const std::uint8_t> cdb, std::uint32_t host_length) {
  const bool send = StartsWith(cdb, server::kCdbCardSend) || StartsWith(cdb, server::kCdbFingerSend);
  const bool receive = StartsWith(cdb, server::kCdbCardReceive) || StartsWith(cdb, server::kCdbFingerReceive);
  if (!send && !receive) return Fail(kSenseInvalidOpcode);
  if (send) {
    // The device takes whatever data the host sends with the command, as over the socket.
    if (host_length > server::kMaxDataOut) return Fail(kSenseInvalidField);
    out_command_.assign(cdb.begin(), cdb.end());
    CommandPlan plan;
    plan.phase = CommandPlan::Phase::kOut;
    plan.out_length = host_length;
    return plan;
  }
  server::WireRequest request;
  request.cdb.assign(cdb.begin(), cdb.end());
  request.direction = server::kDirectionIn;
  request.length = host_length;
  const std::vector<std::uint8_t> answer = session_.Answer(request);
  // Nothing kept to return (no command sent before it).
  if (answer[0] != server::kStatusGood) return Fail(kSenseSequenceError);
  return In(std::vector<std::uint8_t>(answer.begin() + 5, answer.end()), host_length);
}

bool ScsiCdrom::FinishOut(std::span<const std::uint8_t> data) {
  if (out_command_.empty()) {
    sense_ = kSenseSequenceError;
    return false;
  }
  server::WireRequest request;
  request.cdb = std::move(out_command_);
  out_command_.clear();
  request.direction = server::kDirectionOut;
  request.length = static_cast<std::uint32_t>(data.size());
  request.data_out.assign(data.begin(), data.end());
  const bool passed = session_.Answer(request)[0] == server::kStatusGood;
  sense_ = passed ? kSenseNone : kSenseSequenceError;
  return passed;
}

}  // namespace vkey::usb
