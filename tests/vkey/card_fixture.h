// card_fixture.h - a card with a fresh image, one application with one container, and the SM2
// and symmetric command groups, for driving the handlers command by command.
#ifndef VKEY_TESTS_CARD_FIXTURE_H
#define VKEY_TESTS_CARD_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "card/byte_reader.h"
#include "card/card_state.h"
#include "card/handlers.h"
#include "hex.h"
#include "openssl_reference.h"
#include "store/store.h"

namespace vkey::test {

using reference::Bytes32;

// Command data built field by field.
class Data {
 public:
  Data& U16(std::uint32_t v) {
    card::PutU16(bytes_, v);
    return *this;
  }
  Data& U32(std::uint32_t v) {
    card::PutU32(bytes_, v);
    return *this;
  }
  // No length is written here; a command that carries one takes it as a U32 put in before the
  // bytes.
  Data& Raw(std::span<const std::uint8_t> v) {
    card::PutBytes(bytes_, v);
    return *this;
  }
  // Bit length 256, X, Y.
  Data& PublicKey(const Bytes32& x, const Bytes32& y) { return U32(256).Raw(x).Raw(y); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The view points into this object, so it holds only while the Data lives and is not appended
  // to. A temporary passed straight to Send lasts until the call returns.
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Not a gtest fixture itself, so a test class can inherit it beside ::testing::Test, and one test
// can also own two cards at once.
class CardFixture {
 public:
  CardFixture() {
    // Process ID plus counter gives every fixture its own file, even two alive in the same test or
    // in test processes running side by side.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vkey_crypto_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".db");
    std::filesystem::remove(path_);
    std::string error;
    store_ = store::Store::Create(path_.string(), &error);
    if (!store_) {
      ADD_FAILURE() << "cannot create the card image: " << error;
      return;
    }
    EXPECT_TRUE(store_->SetPhase(store::CardPhase::kReady));
    store::ApplicationRecord app;
    app.name = {'A', 'P', 'P'};
    const auto app_id = store_->InsertApplication(app);
    EXPECT_TRUE(app_id.has_value());
    app_id_ = app_id.value_or(0);
    const std::vector<std::uint8_t> name = {'C', 'O', 'N'};
    const auto container_id = store_->InsertContainer(app_id_, name);
    EXPECT_TRUE(container_id.has_value());
    container_id_ = container_id.value_or(0);
    state_ = std::make_unique<card::CardState>(*store_);
    card::RegisterEccHandlers(dispatch_);
    card::RegisterSymmetricHandlers(dispatch_);
  }
  ~CardFixture() {
    // The state was built on *store_, so it goes first; the file is removed once the store is
    // closed.
    state_.reset();
    store_.reset();
    std::filesystem::remove(path_);
  }
  CardFixture(const CardFixture&) = delete;
  CardFixture& operator=(const CardFixture&) = delete;

  // Opens the application and the container; with the user PIN verified when asked.
  void OpenContainer(bool user_pin_verified = true) {
    // Sets the card state directly, with no PIN command. Calling it again just changes the PIN
    // flag, which is how a test moves from unverified to verified.
    card::OpenApplication& app = state_->OpenApplicationById(app_id_);
    app.open_containers.insert(container_id_);
    app.user_verified = user_pin_verified;
  }
  // Only the container is closed: the application stays open and keeps its PIN flag. Does nothing
  // when the application is not open.
  void CloseContainer() {
    if (card::OpenApplication* app = state_->FindOpenApplication(app_id_)) app->open_containers.erase(container_id_);
  }

  card::Response Send(std::uint8_t ins, std::span<const std::uint8_t> data, std::uint8_t p1 = 0,
                     std::uint8_t p2 = 0) {
    card::Apdu apdu;
    apdu.cla = 0x80;
    apdu.ins = ins;
    apdu.p1 = p1;
    apdu.p2 = p2;
    apdu.data = data;
    return dispatch_.Run(*state_, apdu);
  }

  // The application and container IDs, as commands carry them.
  Data Scope() const { return Data().U16(app_id_).U16(container_id_); }
  static Data DeviceScope() { return Data().U16(0).U16(0); }

  std::uint16_t app_id() const { return app_id_; }
  std::uint16_t container_id() const { return container_id_; }
  card::CardState& state() { return *state_; }
  store::Store& image() { return *store_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<card::CardState> state_;
  card::Dispatch dispatch_;
  std::uint16_t app_id_ = 0;
  std::uint16_t container_id_ = 0;
};

// Status words are compared as lowercase hex so that a failed check prints them readably: 0x6A88
// gives "6a88".
inline std::string Sw(std::uint16_t sw) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
  return ToHex(bytes);
}

// Reads n big-endian bytes from an answer at an offset (for test checks only).
inline Bytes32 At32(const std::vector<std::uint8_t>& data, std::size_t offset) {
  // A short answer records a failure and yields zeros, and the test goes on. Offset 36 needs at
  // least 68 bytes.
  Bytes32 out{};
  if (offset + 32 <= data.size()) std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), 32, out.begin());
  else ADD_FAILURE() << "answer too short";
  return out;
}

// The bytes 00 00 01 00 give 256. Reading stops silently at the end of the data, so check the
// answer's size first; size may be at most 4.
inline std::uint32_t BigEndian(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size && offset + i < data.size(); ++i) value = value << 8 | data[offset + i];
  return value;
}

}  // namespace vkey::test

#endif  // VKEY_TESTS_CARD_FIXTURE_H
