// usb_card_fixture.h - a factory-new key served two ways at once for comparison: its CD-ROM
// command set under a Bulk-Only machine (as over USB), and a second key from the same kind of
// image answering wire requests directly (as over the socket).
#ifndef VKEY_TESTS_USB_USB_CARD_FIXTURE_H
#define VKEY_TESTS_USB_USB_CARD_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "card/card_state.h"
#include "card/factory_image.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "server/wire_session.h"
#include "store/store.h"
#include "usb/bulk_only.h"
#include "usb/scsi_cdrom.h"

namespace vkey::test {

// One key: its image, card, fingerprint module and wire session.
class TestKey {
 public:
  TestKey() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vkey_usb_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".db");
    std::filesystem::remove(path_);
    std::string error;
    store_ = store::Store::Create(path_.string(), &error);
    if (!store_ || !card::WriteFactoryImage(*store_, card::FactoryOptions{}, &error)) {
      ADD_FAILURE() << "cannot make the card image: " << error;
      return;
    }
    card::RegisterAllHandlers(dispatch_);
    state_ = std::make_unique<card::CardState>(*store_);
    finger_ = std::make_unique<card::FingerprintModule>(*store_, [] { return std::optional<std::uint32_t>(); });
    session_ = std::make_unique<server::WireSession>(*state_, dispatch_, *finger_);
  }
  ~TestKey() {
    session_.reset();
    finger_.reset();
    state_.reset();
    store_.reset();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-wal");
    std::filesystem::remove(path_.string() + "-shm");
  }
  server::WireSession& session() { return *session_; }
  card::CardState& state() { return *state_; }

 private:
  std::filesystem::path path_;
  card::Dispatch dispatch_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<card::CardState> state_;
  std::unique_ptr<card::FingerprintModule> finger_;
  std::unique_ptr<server::WireSession> session_;
};

}  // namespace vkey::test

#endif  // VKEY_TESTS_USB_USB_CARD_FIXTURE_H
