// functionfs_key.h - the key on its FunctionFS: ep0's events and class requests, and the bulk
// endpoints (ep1 in, ep2 out) carrying the Bulk-Only Transport's actions, on a thread of their
// own with blocking I/O. An endpoint is stalled by I/O in the wrong direction on it (FunctionFS
// halts it then).
//
// Power: the card is powered while the function is bound. Each bind (FunctionFS's BIND event, at
// start and at every replug) is a power-on: no PIN verified, no device authentication, nothing
// open, nothing pending. Bus resets, configuration changes and the host's Bulk-Only Mass Storage
// Reset only restart the transport; the card keeps its state, as a real key does while it stays
// in its port.
#ifndef VKEY_USB_FUNCTIONFS_KEY_H
#define VKEY_USB_FUNCTIONFS_KEY_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "card/card_state.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "server/wire_session.h"
#include "usb/bulk_only.h"
#include "usb/scsi_cdrom.h"

struct usb_ctrlrequest;

namespace vkey::usb {

class FunctionFsKey {
 public:
  FunctionFsKey(card::CardState& state, const card::Dispatch& dispatch, card::FingerprintModule& finger,
                std::string serial)
      : state_(state), finger_(finger), session_(state, dispatch, finger), cdrom_(session_, std::move(serial)),
        machine_(cdrom_) {}
  ~FunctionFsKey();
  FunctionFsKey(const FunctionFsKey&) = delete;
  FunctionFsKey& operator=(const FunctionFsKey&) = delete;

  // Writes the descriptors and strings to MOUNT/ep0, opens the bulk endpoints and starts their
  // thread. False with *error.
  [[nodiscard]] bool Open(const std::string& mount_point, std::string* error);
  // ep0, to poll for its events.
  [[nodiscard]] int ep0_fd() const { return ep0_; }
  // Reads and handles one ep0 event; false when ep0 has failed.
  [[nodiscard]] bool HandleEp0();
  // A frozen key keeps its function attached but answers nothing on its bulk endpoints (a hung
  // key) until thawed or bound again.
  void SetFrozen(bool frozen);
  // Ends the bulk thread and closes the endpoints (unbind first, so that no I/O is under way).
  void Close();

 private:
  void BulkLoop();
  // With mutex_ held: whatever the bulk thread does is dropped, and its I/O interrupted.
  void Interrupt(std::unique_lock<std::mutex>& lock);
  void PowerOn();
  void AnswerSetup(const ::usb_ctrlrequest& setup);

  card::CardState& state_;
  card::FingerprintModule& finger_;
  server::WireSession session_;
  ScsiCdrom cdrom_;
  BulkOnly machine_;
  int ep0_ = -1;
  int in_ = -1;
  int out_ = -1;
  int in_control_ = -1;  // the same endpoints, non-blocking, for FUNCTIONFS_CLEAR_HALT
  int out_control_ = -1;
  std::thread bulk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool enabled_ = false;
  bool frozen_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // raised by every event that drops the bulk thread's work
  bool in_io_ = false;            // the bulk thread is in an endpoint's I/O ...
  std::uint64_t io_generation_ = 0;  // ... begun in this generation
};

}  // namespace vkey::usb

#endif  // VKEY_USB_FUNCTIONFS_KEY_H
