// The virtual key's USB side, fuzzed: what a host sends to the key as a USB device (bulk-out
// transfers, whole CBWs with any command and length, control requests, reconfigurations) driven
// through its Bulk-Only machine and its SCSI side over a factory-new card. Input: one byte naming
// the finger on the sensor (0: none), then records, each a kind byte and its bytes:
//   0  a bulk-out transfer: u16 little-endian length n (at most what the key asks for), n bytes
//   1  a CBW made from: u32 tag, u32 length, flags, LUN, command length, 16 command bytes
//   2  a control request: bmRequestType, bRequest, u16 wValue, u16 wLength
//   3  a new configuration (the transport restarts)
// After each record, everything the key sends is taken. The key must keep the transport's rules:
// one CSW per command with its tag, a status of 0 to 2, a residue within the host's length; no
// more data-in than the host asked for, none for a data-out command; a data-in shorter than asked
// ends with a stall of bulk-in before the CSW; no receive of more than the host announced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "usb/bulk_only.h"
#include "usb/scsi_cdrom.h"
#include "vkey_fuzz_card.h"

namespace {

using qvskf::fuzz::ExactCopy;
using qvskf::fuzz::Finding;
using vkey::usb::BulkAction;

std::uint32_t Little32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

class Host {
 public:
  explicit Host(vkey::usb::BulkOnly& machine) : machine_(machine) {}

  void Transfer(const std::uint8_t* bytes, std::size_t n) {
    const BulkAction& next = machine_.Next();
    if (next.kind != BulkAction::Kind::kReceive) return;  // the key takes nothing now: the host waits
    if (n > next.length) n = next.length;
    if (command_) {
      taken_ += n;
      if (taken_ > command_->length) Finding("a receive past the host's data-out");
    } else {
      if (next.length != vkey::usb::kCbwReceiveRoom) Finding("a CBW awaited with too little room");
      std::optional<vkey::usb::Cbw> cbw = vkey::usb::ParseCbw({bytes, n});
      if (cbw) {
        command_ = std::move(cbw);
        sent_ = 0;
        taken_ = 0;
        stalled_ = false;
      }
    }
    machine_.Received({bytes, n});
    Drain();
  }

  void Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
    const vkey::usb::ControlAnswer answer = machine_.Control(type, request, value, length);
    if (answer && answer->size() > length) Finding("a control answer longer than asked");
    if (answer && request == vkey::usb::kRequestMassStorageReset) command_.reset();
    Drain();
  }

  void Restart() {
    machine_.Restart();
    command_.reset();
    Drain();
  }

 private:
  // Takes everything the key sends or stalls until it wants a transfer or a reset.
  void Drain() {
    for (;;) {
      const BulkAction& action = machine_.Next();
      if (action.kind == BulkAction::Kind::kReceive || action.kind == BulkAction::Kind::kIdle) return;
      if (action.kind == BulkAction::Kind::kHaltIn) stalled_ = true;
      if (action.kind != BulkAction::Kind::kSend) {
        machine_.Done();
        continue;
      }
      const std::vector<std::uint8_t> data = action.data;
      machine_.Done();
      // The CSW is the last thing a command sends: then the key waits for the next CBW (or a reset).
      const BulkAction::Kind after = machine_.Next().kind;
      Sent(data, after == BulkAction::Kind::kReceive || after == BulkAction::Kind::kIdle);
    }
  }

  void Sent(const std::vector<std::uint8_t>& data, bool csw) {
    if (!command_) Finding("bulk-in data with no command under way");
    if (csw && (data.size() != vkey::usb::kCswSize || Little32(data.data()) != vkey::usb::kCswSignature)) {
      Finding("a command ended without a CSW");
    }
    if (!csw) {
      if (!command_->data_in) Finding("data-in for a data-out or no-data command");
      if (stalled_) Finding("data-in after the stall");
      sent_ += data.size();
      if (sent_ > command_->length) Finding("more data-in than the host asked for");
      return;
    }
    if (Little32(data.data() + 4) != command_->tag) Finding("a CSW with another tag");
    if (Little32(data.data() + 8) > command_->length) Finding("a residue beyond the host's length");
    if (data[12] > vkey::usb::kCswPhaseError) Finding("a CSW status above phase error");
    if (command_->data_in && sent_ < command_->length && !stalled_) {
      Finding("a data-in shorter than asked without a stall of bulk-in before the CSW");
    }
    command_.reset();
  }

  vkey::usb::BulkOnly& machine_;
  std::optional<vkey::usb::Cbw> command_;  // the command under way
  std::size_t sent_ = 0;
  std::size_t taken_ = 0;
  bool stalled_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ExactCopy input(data, size);
  qvskf::fuzz::FuzzCard& card = qvskf::fuzz::FuzzCard::Get();
  card.Fresh();
  if (input.bytes[0] != 0) card.Present(input.bytes[0]);
  vkey::server::WireSession session(card.state(), card.dispatch(), card.finger());
  vkey::usb::ScsiCdrom cdrom(session, "0123456789ABCDEF");
  vkey::usb::BulkOnly machine(cdrom);
  Host host(machine);
  const std::uint8_t* p = input.bytes.get() + 1;
  std::size_t left = size - 1;
  const auto take = [&](std::size_t n) -> const std::uint8_t* {
    if (n > left) return nullptr;
    const std::uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  };
  while (left > 0) {
    const std::uint8_t kind = *take(1) % 4;
    if (kind == 0) {
      const std::uint8_t* header = take(2);
      if (header == nullptr) break;
      std::size_t n = header[0] | (std::size_t{header[1]} << 8);
      if (n > left) n = left;
      // An exact-size copy of the transfer, so that a read past it is seen.
      const ExactCopy transfer(take(n), n);
      host.Transfer(transfer.bytes.get(), n);
    } else if (kind == 1) {
      const std::uint8_t* f = take(27);
      if (f == nullptr) break;
      std::uint8_t cbw[vkey::usb::kCbwSize];
      const std::uint32_t signature = vkey::usb::kCbwSignature;
      for (int i = 0; i < 4; ++i) cbw[i] = static_cast<std::uint8_t>(signature >> (8 * i));
      std::memcpy(cbw + 4, f, 27);
      host.Transfer(cbw, sizeof cbw);
    } else if (kind == 2) {
      const std::uint8_t* f = take(6);
      if (f == nullptr) break;
      host.Control(f[0], f[1], static_cast<std::uint16_t>(f[2] | (f[3] << 8)), static_cast<std::uint16_t>(f[4] | (f[5] << 8)));
    } else {
      host.Restart();
    }
  }
  return 0;
}
