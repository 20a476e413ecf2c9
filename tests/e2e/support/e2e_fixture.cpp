// e2e_fixture.cpp - per-test directories and keys. Connecting to a key is e2e_connect.cpp's: the
// USB key of tests/kernel is reached another way.
#include "support/e2e_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace e2e {

// Gives each test its own temporary directory, runs keys on new images inside it and clears it all
// away afterwards. SetUp has to come first, because AddKey builds its paths from the directory
// made there. Open handles gather in connected_ and processes in keys_, and TearDown releases them
// in that order.
Key16 Sm4Encrypt(const Key16& key, const Key16& block) {
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  // The chain stops at the first failure, so a null context is never used. One full block with
  // padding off leaves nothing buffered, hence no final call.
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &written, block.data(), static_cast<int>(block.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok && written == 16) << "OpenSSL SM4 failed";
  return out;
}

void VkeyTest::SetUp() {
  ASSERT_TRUE(Library::Get().loaded()) << Library::Get().error();
  std::string pattern = (std::filesystem::temp_directory_path() / "qvskf-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the real path.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  work_dir_ = pattern;
  key_dir_ = work_dir_ + "/keys";
  // The library and the keys started from here find each other through this setting.
  setenv("QVSKF_VKEY_DIR", key_dir_.c_str(), 1);
}

void VkeyTest::TearDown() {
  for (DEVHANDLE device : connected_) {
    if (auto disconnect = CALL(SKF_DisConnectDev)) (void)disconnect(device);
  }
  connected_.clear();
  // Each destructor waits for its process to exit, so the images are no longer in use when the
  // directory goes.
  keys_.clear();  // stops every key
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

// The reference survives later AddKey calls, since the vector holds pointers. A failed start is
// recorded, yet the key is still returned.
KeyProcess& VkeyTest::AddKey(const std::string& name, bool blank) {
  const std::string image = work_dir_ + "/" + name + ".img";
  // RunVkey splits this line at whitespace, so neither path nor name may contain any.
  EXPECT_EQ(RunVkey("init --image " + image + (blank ? " --blank" : "")), 0);
  keys_.push_back(std::make_unique<KeyProcess>(key_dir_, name, image));
  EXPECT_TRUE(keys_.back()->Start()) << "key " << name << " did not start";
  return *keys_.back();
}

void VkeyTest::Disconnect(DEVHANDLE device) {
  EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
  // Forgotten here so that TearDown does not disconnect it a second time.
  connected_.erase(std::remove(connected_.begin(), connected_.end(), device), connected_.end());
}

HAPPLICATION VkeyTest::OpenApplication(DEVHANDLE device, const char* name) {
  HAPPLICATION app = nullptr;
  std::string text = name;
  EXPECT_EQ(CALL(SKF_OpenApplication)(device, text.data(), &app), SAR_OK);
  return app;
}

ULONG VkeyTest::DevAuth(DEVHANDLE device, const Key16& key) {
  Key16 challenge{};
  // Only bytes 0 to 7 are filled; 8 to 15 keep their zeros.
  const ULONG rv = CALL(SKF_GenRandom)(device, challenge.data(), 8);
  if (rv != SAR_OK) return rv;
  Key16 cryptogram = Sm4Encrypt(key, challenge);
  return CALL(SKF_DevAuth)(device, cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
}

void VkeyTest::PresentFinger(const KeyProcess& key, unsigned finger) {
  const std::string what = finger == 0 ? "none" : std::to_string(finger);
  EXPECT_EQ(RunVkey("finger --name " + key.name() + " present " + what), 0);
}

}  // namespace e2e
