// factory_image.cpp - writing a factory-initialised or a blank card image.
#include "card/factory_image.h"

#include <cstdio>
#include <cstring>

#include "card/block_cipher.h"
#include "card/sm_crypto.h"
#include "skf.h"

namespace vkey::card {
namespace {

constexpr std::size_t kSerialRandomBytes = 8;

// The view leaves out the terminating zero, so serial number, name, label and PINs go on without
// it. It borrows the text, which must outlive it.
std::span<const std::uint8_t> Text(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

}  // namespace

// The length check comes first and keeps every index below inside the text. Each pair of digits
// gives one byte, high digit first: "3f" becomes 3 * 16 + 15 = 63.
std::optional<store::Key16> ParseHexKey(const std::string& text) {
  store::Key16 key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    key[i] = static_cast<std::uint8_t>(value);
  }
  return key;
}

bool WriteFactoryImage(store::Store& store, const FactoryOptions& options, std::string* error) {
  std::uint8_t random[kSerialRandomBytes];
  if (!sm::RandomBytes(random)) {
    *error = "no random bytes for the serial number";
    return false;
  }
  // Two digits for each byte and one final zero: 17 characters. The zero that snprintf writes
  // after each pair is overwritten by the next pair.
  char serial[2 * kSerialRandomBytes + 1];
  for (std::size_t i = 0; i < kSerialRandomBytes; ++i) {
    std::snprintf(serial + 2 * i, 3, "%02X", static_cast<unsigned>(random[i]));
  }
  store::Store::Transaction tx(store);
  // From here on ok is chained with &&, so after the first failure no later store call runs, and
  // Commit is reached only when all of them succeeded.
  bool ok = tx.ok() && store.SetSerial(Text(serial));
  if (!options.blank) {
    store::Key16 dev_key{};
    // Copying by the key's size keeps the string's terminating zero out of the key.
    std::memcpy(dev_key.data(), kDefaultDevAuthKey, dev_key.size());
    store::ApplicationRecord app;
    const std::span<const std::uint8_t> name = Text(kDefaultApplication);
    app.name.assign(name.begin(), name.end());
    app.create_rights = SECURE_ANYONE_ACCOUNT;
    Block admin_key{};
    Block user_key{};
    ok = ok && PinKey(Text(kDefaultAdminPin), admin_key) && PinKey(Text(kDefaultUserPin), user_key);
    // Both records are filled even when PinKey failed; ok is then false and InsertApplication is
    // not reached.
    app.admin = {admin_key, kDefaultRetryCount, kDefaultRetryCount, true};
    app.user = {user_key, kDefaultRetryCount, kDefaultRetryCount, true};
    ok = ok && store.SetLabel(Text(kDefaultLabel)) && store.SetDevAuthKey(dev_key) &&
         store.SetWrapKey(options.wrap_key.value_or(kDefaultWrapKey)) && store.InsertApplication(app).has_value() &&
         store.SetPhase(store::CardPhase::kReady);
  }
  if (!ok || !tx.Commit()) {
    *error = "cannot write the factory image";
    return false;
  }
  return true;
}

}  // namespace vkey::card
