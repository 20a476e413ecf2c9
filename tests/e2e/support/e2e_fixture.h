// e2e_fixture.h - a private virtual-key directory per test, keys started on fresh images, and the
// library's handles closed again at the end.
#ifndef VKEY_E2E_FIXTURE_H
#define VKEY_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"
#include "support/key_process.h"
#include "support/library.h"

namespace e2e {

// The factory image's documented defaults.
inline constexpr char kDefaultApplication[] = "DEFAULT_APP";
inline constexpr char kDefaultAdminPin[] = "12345678";
inline constexpr char kDefaultUserPin[] = "12345678";
inline constexpr std::uint32_t kDefaultRetries = 10;
inline constexpr std::array<std::uint8_t, 16> kDefaultDevAuthKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                                    '1', '2', '3', '4', '5', '6', '7', '8'};

using Key16 = std::array<std::uint8_t, 16>;

// SM4-ECB of one block, by OpenSSL.
Key16 Sm4Encrypt(const Key16& key, const Key16& block);

class VkeyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes an image (factory or blank) and plugs a key in on it.
  KeyProcess& AddKey(const std::string& name, bool blank = false);
  // Connects the library to a key; the handle is disconnected at the end of the test.
  DEVHANDLE Connect(const KeyProcess& key);
  void Disconnect(DEVHANDLE device);
  HAPPLICATION OpenApplication(DEVHANDLE device, const char* name = kDefaultApplication);
  // Device authentication with key: an 8-byte challenge from the key, encrypted with 8 zero bytes.
  ULONG DevAuth(DEVHANDLE device, const Key16& key);
  // Puts finger `finger` (or none, for 0) on the key's sensor.
  void PresentFinger(const KeyProcess& key, unsigned finger);

  const std::string& key_dir() const { return key_dir_; }
  const std::string& work_dir() const { return work_dir_; }

 private:
  std::string work_dir_;
  std::string key_dir_;
  std::vector<std::unique_ptr<KeyProcess>> keys_;
  std::vector<DEVHANDLE> connected_;
};

}  // namespace e2e

#endif  // VKEY_E2E_FIXTURE_H
