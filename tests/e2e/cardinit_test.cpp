// Card initialisation through the library: a factory key (master-file key = its device key) and a
// blank key, each usable afterwards with the device key that initialisation wrote.
#include <stdlib.h>

#include <string>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kFirstKeyRecordHex[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
constexpr Key16 kFirstKeyRecord = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                   0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

class CardInitTest : public VkeyTest {
 protected:
  void SetUp() override {
    VkeyTest::SetUp();
    // The first key record initialisation writes becomes the key's device authentication key.
    setenv("QVSKF_FIRST_KEY_RECORD_VALUE", kFirstKeyRecordHex, 1);
  }
  void TearDown() override {
    unsetenv("QVSKF_FIRST_KEY_RECORD_VALUE");
    VkeyTest::TearDown();
  }

  // After initialisation: the new device key works, and applications can be made and used.
  void ExpectUsable(DEVHANDLE device) {
    EXPECT_EQ(DevAuth(device, kDefaultDevAuthKey), 0x6300u);
    ASSERT_EQ(DevAuth(device, kFirstKeyRecord), SAR_OK);
    char list[64] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(CALL(SKF_EnumApplication)(device, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("\0\0", 2)) << "a new file system holds no application";
    std::string name = "NEW_APP", admin = "admin-pin", user = "user-pin";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(CALL(SKF_CreateApplication)(device, name.data(), admin.data(), 5, user.data(), 5, SECURE_USER_ACCOUNT,
                                          &app),
              SAR_OK);
    ULONG retries = 0;
    EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, user.data(), &retries), SAR_OK);
  }
};

TEST_F(CardInitTest, AFactoryKeyIsRebuiltWithItsDeviceKeyAsMasterFileKey) {
  REQUIRE_EXPORTS("SKF_InitCard", "SKF_DevAuth", "SKF_VerifyPIN");
  KeyProcess& key = AddKey("factory");
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  Key16 wrong = kDefaultDevAuthKey;
  wrong[15] ^= 0x80;
  EXPECT_EQ(CALL(SKF_InitCard)(device, wrong.data()), 0x6300u) << "a wrong master-file key deletes nothing";
  HAPPLICATION app = OpenApplication(device);
  EXPECT_NE(app, nullptr);

  Key16 master_file_key = kDefaultDevAuthKey;
  ASSERT_EQ(CALL(SKF_InitCard)(device, master_file_key.data()), SAR_OK);
  ExpectUsable(device);

  // The rebuilt card is in the image.
  Disconnect(device);
  key.Stop();
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  EXPECT_EQ(DevAuth(device, kFirstKeyRecord), SAR_OK);
}

TEST_F(CardInitTest, ABlankKeyIsInitialisedFromNothing) {
  REQUIRE_EXPORTS("SKF_InitCard", "SKF_DevAuth", "SKF_VerifyPIN");
  KeyProcess& key = AddKey("blank", /*blank=*/true);
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  Key16 random{};
  EXPECT_EQ(CALL(SKF_GenRandom)(device, random.data(), 8), 0x6D00u) << "a blank card does not know the command";
  HAPPLICATION app = nullptr;
  std::string name = kDefaultApplication;
  EXPECT_EQ(CALL(SKF_OpenApplication)(device, name.data(), &app), 0x6D00u);
  DEVINFO info{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);

  Key16 unused{};
  ASSERT_EQ(CALL(SKF_InitCard)(device, unused.data()), SAR_OK);
  ExpectUsable(device);
}

}  // namespace
}  // namespace e2e
