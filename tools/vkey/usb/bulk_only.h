// bulk_only.h - the key's Bulk-Only Transport, as a state machine apart from any USB stack: fed the
// bytes that arrive on bulk-out and the class requests on the control endpoint, it says what to do
// next on the bulk endpoints (receive, send, stall one of them, or wait for a reset). The gadget
// (functionfs_key.cpp) carries those actions out; tests and the fuzzer drive the machine directly.
//
// A command goes: a 31-byte CBW on bulk-out; a data phase in the direction and of the length the
// host announced; a 13-byte CSW on bulk-in with the residue (what the host announced minus what the
// device moved or took) and the status (0 passed, 1 failed, 2 phase error). Where the host and the
// device disagree on the data phase, the device follows the host/device table of Bulk-Only
// Transport:
//   host none, device none (case 1)          CSW, residue 0
//   host none, device in or out (2, 3)       CSW phase error, no data
//   host in, device none (4)                 stall bulk-in, CSW, residue = host length
//   host in > device in (5)                  the device's data, stall bulk-in, CSW with the residue
//                                            (the stall also when the data is a whole number of
//                                            packets: the host cannot tell its end otherwise)
//   host in = device in (6)                  the data, CSW
//   host in < device in (7)                  the host's length of the data, CSW phase error
//   host in, device out (8)                  stall bulk-in, CSW phase error
//   host out, device none (9)                the data taken and dropped, CSW, residue = host length
//   host out, device in (10)                 the data taken and dropped, CSW phase error
//   host out > device out (11)               the device's length used, the rest dropped, CSW with
//                                            the residue
//   host out = device out (12)               the data used, CSW
//   host out < device out (13)               the data taken, the command not run, CSW phase error
// A CBW that is not valid or not meaningful (size, signature, LUN, command length) stalls both
// bulk endpoints, and the device takes nothing more until the host's Bulk-Only Mass Storage Reset.
#ifndef VKEY_USB_BULK_ONLY_H
#define VKEY_USB_BULK_ONLY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vkey::usb {

inline constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC", little-endian
inline constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr std::size_t kCbwSize = 31;
inline constexpr std::size_t kCswSize = 13;
inline constexpr std::size_t kMaxCommandLength = 16;
inline constexpr std::uint8_t kCbwFlagDataIn = 0x80;
inline constexpr std::uint8_t kCswPassed = 0;
inline constexpr std::uint8_t kCswFailed = 1;
inline constexpr std::uint8_t kCswPhaseError = 2;

// A CBW is read into room for this much, more than any bulk packet, so that a CBW sent in a longer
// transfer is seen as the wrong size rather than cut to 31 bytes.
inline constexpr std::uint32_t kCbwReceiveRoom = 2048;
// Data-out is taken in pieces of at most this (a whole number of packets at every speed).
inline constexpr std::uint32_t kDataOutPiece = 64 * 1024;

// Class requests of the mass-storage interface (bmRequestType, bRequest).
inline constexpr std::uint8_t kRequestTypeClassOut = 0x21;  // class, interface, host to device
inline constexpr std::uint8_t kRequestTypeClassIn = 0xA1;   // class, interface, device to host
inline constexpr std::uint8_t kRequestMassStorageReset = 0xFF;
inline constexpr std::uint8_t kRequestGetMaxLun = 0xFE;

struct Cbw {
  std::uint32_t tag = 0;
  std::uint32_t length = 0;  // dCBWDataTransferLength
  bool data_in = false;
  std::vector<std::uint8_t> command;  // 1 to 16 bytes
};

// The CBW in bytes, or nullopt when it is not valid (size, signature) or not meaningful (LUN other
// than 0, reserved flag bits, command length 0 or over 16).
[[nodiscard]] std::optional<Cbw> ParseCbw(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, kCswSize> MakeCsw(std::uint32_t tag, std::uint32_t residue,
                                                         std::uint8_t status);

// What the device means to do with one command: its data phase and, where known, its outcome.
struct CommandPlan {
  enum class Phase : std::uint8_t { kNone, kIn, kOut };
  Phase phase = Phase::kNone;
  std::vector<std::uint8_t> data_in;  // kIn: everything the device would send
  std::uint32_t out_length = 0;       // kOut: the bytes the device wants
  bool passed = true;                 // kNone and kIn: the command's outcome
};

// The command set carried over the transport (scsi_cdrom.h).
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  // Decides the data phase of a command (running a command without data-out now); host_length is
  // what the host announced, whichever direction.
  virtual CommandPlan Begin(std::span<const std::uint8_t> command, std::uint32_t host_length) = 0;
  // Runs the data-out command Begin planned with its data; true when it passed.
  virtual bool FinishOut(std::span<const std::uint8_t> data) = 0;
};

struct BulkAction {
  enum class Kind : std::uint8_t {
    kReceive,  // read at most `length` bytes from bulk-out, then Received()
    kSend,     // write `data` on bulk-in, then Done()
    kHaltIn,   // stall bulk-in, then Done()
    kHaltOut,  // stall bulk-out, then Done()
    kIdle,     // nothing on the bulk endpoints until the host's reset (Control) or Restart()
  };
  Kind kind = Kind::kIdle;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> data;
};

// The answer to a control request: the data stage (empty for none), or nullopt to stall it.
using ControlAnswer = std::optional<std::vector<std::uint8_t>>;

class BulkOnly {
 public:
  explicit BulkOnly(CommandTarget& target) : target_(target) {}

  // What to do now on the bulk endpoints.
  [[nodiscard]] const BulkAction& Next();
  // The front kSend, kHaltIn or kHaltOut has been carried out.
  void Done();
  // What a kReceive read: fewer bytes than its length when the host ended the transfer early
  // (a short packet).
  void Received(std::span<const std::uint8_t> bytes);

  // A class request on the control endpoint (the USB stack answers the standard ones itself).
  [[nodiscard]] ControlAnswer Control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t length);

  // The endpoints were (re)configured, or the host's Bulk-Only Mass Storage Reset came: whatever
  // was under way is dropped and the next CBW is awaited.
  void Restart();

 private:
  enum class State : std::uint8_t { kCommand, kDataOut, kAwaitReset };

  void Command(const Cbw& cbw);
  void QueueCsw(std::uint32_t residue, std::uint8_t status);
  void QueueSend(std::vector<std::uint8_t> data);
  void QueueHalt(BulkAction::Kind kind);
  void EndDataOut();

  CommandTarget& target_;
  State state_ = State::kCommand;
  std::deque<BulkAction> queue_;
  BulkAction scratch_;  // the action Next() returns when nothing is queued

  // The command under way.
  Cbw cbw_;
  std::vector<std::uint8_t> data_out_;
  std::uint32_t wanted_ = 0;     // data-out bytes kept for the command (the rest is dropped)
  std::uint32_t taken_ = 0;      // data-out bytes received, kept or dropped
  std::uint32_t asked_ = 0;      // the length of the kReceive under way
  bool run_after_data_ = false;  // a data-out command, run once its data is in
  std::uint8_t dropped_status_ = kCswPassed;  // the CSW status after data that is only dropped
};

}  // namespace vkey::usb

#endif  // VKEY_USB_BULK_ONLY_H
