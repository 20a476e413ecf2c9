// bot_driver.h - a host for the Bulk-Only Transport machine in tests: sends a CBW and its
// data-out, carries out the machine's actions, and records what reached the host's side (the
// data-in, the stalls, the CSW) until the machine wants the next CBW.
#ifndef VKEY_TESTS_USB_BOT_DRIVER_H
#define VKEY_TESTS_USB_BOT_DRIVER_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/bulk_only.h"

namespace vkey::test {

struct CbwFields {
  std::uint32_t tag = 0x11223344;
  std::uint32_t length = 0;
  bool data_in = false;
  std::vector<std::uint8_t> command = {0x00, 0, 0, 0, 0, 0};
  std::uint8_t lun = 0;
};

inline std::vector<std::uint8_t> MakeCbw(const CbwFields& f) {
  std::vector<std::uint8_t> b(usb::kCbwSize, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, usb::kCbwSignature);
  put32(4, f.tag);
  put32(8, f.length);
  b[12] = f.data_in ? usb::kCbwFlagDataIn : 0;
  b[13] = f.lun;
  b[14] = static_cast<std::uint8_t>(f.command.size());
  for (std::size_t i = 0; i < f.command.size() && i < 16; ++i) b[15 + i] = f.command[i];
  return b;
}

// What the host saw of one command.
struct HostView {
  std::vector<std::uint8_t> data_in;  // everything sent before the CSW
  std::string steps;                   // one letter per action: R receive, S send, I halt-in, O halt-out
  bool stalled_in_before_csw = false;
  bool stalled_out = false;
  bool idle = false;  // the machine waits for a reset
  bool csw_seen = false;
  std::uint32_t csw_tag = 0;
  std::uint32_t csw_residue = 0;
  std::uint8_t csw_status = 0xFF;
};

// Sends cbw, then data_out as the host's data-out (in the pieces the machine asks for; a piece
// shorter than asked ends it, as a short packet does), and runs the machine until its CSW has
// been sent or it goes idle.
inline HostView RunCommand(usb::BulkOnly& machine, const std::vector<std::uint8_t>& cbw,
                           const std::vector<std::uint8_t>& data_out = {}) {
  HostView view;
  const usb::BulkAction& first = machine.Next();
  if (first.kind != usb::BulkAction::Kind::kReceive || first.length != usb::kCbwReceiveRoom) {
    view.steps = "not waiting for a CBW";
    return view;
  }
  machine.Received(cbw);
  std::size_t offered = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    const usb::BulkAction& action = machine.Next();
    switch (action.kind) {
      case usb::BulkAction::Kind::kReceive: {
        // Data-out; once the host's data is all sent, an empty transfer (it has nothing more).
        view.steps += 'R';
        const std::size_t n = std::min<std::size_t>(action.length, data_out.size() - offered);
        const std::vector<std::uint8_t> piece(data_out.begin() + static_cast<std::ptrdiff_t>(offered),
                                              data_out.begin() + static_cast<std::ptrdiff_t>(offered + n));
        offered += n;
        machine.Received(piece);
        break;
      }
      case usb::BulkAction::Kind::kSend: {
        view.steps += 'S';
        const std::vector<std::uint8_t> data = action.data;
        machine.Done();
        const bool is_csw = data.size() == usb::kCswSize && data[0] == 'U' && data[1] == 'S' && data[2] == 'B' &&
                            data[3] == 'S' && machine.Next().kind == usb::BulkAction::Kind::kReceive &&
                            machine.Next().length == usb::kCbwReceiveRoom;
        if (is_csw) {
          view.csw_seen = true;
          const auto get32 = [&](std::size_t at) {
            return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) |
                   (std::uint32_t{data[at + 2]} << 16) | (std::uint32_t{data[at + 3]} << 24);
          };
          view.csw_tag = get32(4);
          view.csw_residue = get32(8);
          view.csw_status = data[12];
          return view;
        }
        view.data_in.insert(view.data_in.end(), data.begin(), data.end());
        break;
      }
      case usb::BulkAction::Kind::kHaltIn:
        view.steps += 'I';
        view.stalled_in_before_csw = true;
        machine.Done();
        break;
      case usb::BulkAction::Kind::kHaltOut:
        view.steps += 'O';
        view.stalled_out = true;
        machine.Done();
        break;
      case usb::BulkAction::Kind::kIdle:
        view.idle = true;
        return view;
    }
  }
  view.steps += " (no end)";
  return view;
}

}  // namespace vkey::test

#endif  // VKEY_TESTS_USB_BOT_DRIVER_H
