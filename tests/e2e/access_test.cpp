// Device authentication and PINs, through the library, against the key's own rules: the wrapped
// device key, a changed device key, retry counters that fall, block and come back, unblocking,
// changing, and a counter that stays decremented when the key is killed.
#include <string>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using AccessTest = VkeyTest;

// The card's own status words. The library returns them untranslated, so the tests compare them
// directly with the ULONG results.
constexpr std::uint16_t kAuthenticationFailed = 0x6300;
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;

// Follows the device key through a wrong attempt, a change and a restart. After the change each
// check tries the old key as well as the new one, so a key that accepted both would fail the test.
TEST_F(AccessTest, DeviceAuthenticationWithDefaultWrongAndChangedKeys) {
  REQUIRE_EXPORTS("SKF_GenRandom", "SKF_DevAuth", "SKF_ChangeDevAuthKey");
  KeyProcess& key = AddKey("auth");
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);

  // A single flipped bit is enough to make the key wrong. The right key must then succeed at once,
  // so one failure does not shut out the next attempt.
  Key16 wrong = kDefaultDevAuthKey;
  wrong[0] ^= 1;
  EXPECT_EQ(DevAuth(device, wrong), kAuthenticationFailed);
  EXPECT_EQ(DevAuth(device, kDefaultDevAuthKey), SAR_OK);

  const Key16 new_key = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  // The call takes a pointer to writable bytes, so it gets a copy and new_key stays constant for
  // the comparisons that follow.
  Key16 copy = new_key;
  ASSERT_EQ(CALL(SKF_ChangeDevAuthKey)(device, copy.data(), 16), SAR_OK);
  EXPECT_EQ(DevAuth(device, kDefaultDevAuthKey), kAuthenticationFailed);
  EXPECT_EQ(DevAuth(device, new_key), SAR_OK);

  // The new key is in the image: it survives the key being pulled out and plugged in again.
  Disconnect(device);
  key.Stop();
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  EXPECT_EQ(DevAuth(device, kDefaultDevAuthKey), kAuthenticationFailed);
  EXPECT_EQ(DevAuth(device, new_key), SAR_OK);
}

// Builds the cryptogram by hand rather than through the DevAuth helper, so that the same 16 bytes
// can be presented twice.
TEST_F(AccessTest, ACryptogramIsGoodForOneAttemptOnly) {
  REQUIRE_EXPORTS("SKF_GenRandom", "SKF_DevAuth");
  KeyProcess& key = AddKey("replay");
  DEVHANDLE device = Connect(key);
  Key16 challenge{};
  // Only 8 random bytes are requested. The rest of the zeroed array stays zero, so the encrypted
  // block is the challenge followed by eight zero bytes.
  ASSERT_EQ(CALL(SKF_GenRandom)(device, challenge.data(), 8), SAR_OK);
  Key16 cryptogram = Sm4Encrypt(kDefaultDevAuthKey, challenge);
  EXPECT_EQ(CALL(SKF_DevAuth)(device, cryptogram.data(), 16), SAR_OK);
  // The first success used up the challenge. The second call sends identical bytes and is refused
  // for want of a challenge, not for a wrong cryptogram.
  EXPECT_EQ(CALL(SKF_DevAuth)(device, cryptogram.data(), 16), 0x6985u) << "no challenge pending any more";
  // A 16-byte challenge is used whole.
  ASSERT_EQ(CALL(SKF_GenRandom)(device, challenge.data(), 16), SAR_OK);
  cryptogram = Sm4Encrypt(kDefaultDevAuthKey, challenge);
  EXPECT_EQ(CALL(SKF_DevAuth)(device, cryptogram.data(), 16), SAR_OK);
}

// Tries creation and deletion both before and after authentication, with the same arguments each
// time, so authentication is the only thing that can change the result.
TEST_F(AccessTest, CreatingAndDeletingApplicationsNeedsDeviceAuthentication) {
  REQUIRE_EXPORTS("SKF_DevAuth");
  KeyProcess& key = AddKey("apps");
  DEVHANDLE device = Connect(key);
  std::string name = "SECOND", admin = "admin-pin", user = "user-pin";
  HAPPLICATION app = nullptr;
  EXPECT_EQ(CALL(SKF_CreateApplication)(device, name.data(), admin.data(), 5, user.data(), 5, SECURE_USER_ACCOUNT, &app),
            kSecurityNotSatisfied);
  ASSERT_EQ(DevAuth(device, kDefaultDevAuthKey), SAR_OK);
  ASSERT_EQ(CALL(SKF_CreateApplication)(device, name.data(), admin.data(), 5, user.data(), 5, SECURE_USER_ACCOUNT, &app),
            SAR_OK);
  // The connection is still authenticated here, so the refusal comes from the name being taken.
  EXPECT_EQ(CALL(SKF_CreateApplication)(device, name.data(), admin.data(), 5, user.data(), 5, SECURE_USER_ACCOUNT, &app),
            SAR_APPLICATION_EXISTS);
  char list[128] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(CALL(SKF_EnumApplication)(device, list, &size), SAR_OK);
  // The list is names ending in a zero byte, closed by one more: 11 + 1 + 6 + 1 + 1 = 20. The
  // explicit length is needed because a plain literal would stop at the first zero, after
  // DEFAULT_APP.
  EXPECT_EQ(std::string(list, size), std::string("DEFAULT_APP\0SECOND\0\0", 20));

  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  ASSERT_EQ(CALL(SKF_GetPINInfo)(app, USER_TYPE, &max, &remaining, &is_default), SAR_OK);
  // Both numbers come from the user retry count of 5 given at creation; no PIN has been tried on
  // this application yet.
  EXPECT_EQ(max, 5u);
  EXPECT_EQ(remaining, 5u);
  EXPECT_EQ(is_default, TRUE);

  // Authentication does not outlive the connection: a new host starts unauthenticated.
  Disconnect(device);
  device = Connect(key);
  EXPECT_EQ(CALL(SKF_DeleteApplication)(device, name.data()), kSecurityNotSatisfied);
  ASSERT_EQ(DevAuth(device, kDefaultDevAuthKey), SAR_OK);
  EXPECT_EQ(CALL(SKF_DeleteApplication)(device, name.data()), SAR_OK);
  // Opening by name shows that the application is really gone, beyond the deletion having returned
  // SAR_OK.
  EXPECT_EQ(CALL(SKF_OpenApplication)(device, name.data(), &app), SAR_APPLICATION_NOT_EXISTS);
}

// One long sequence in which each step relies on the PINs and counters left by the one before, so
// steps cannot be moved or removed singly.
TEST_F(AccessTest, PinsVerifyFailBlockUnblockAndChange) {
  REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_ChangePIN", "SKF_UnblockPIN", "SKF_GetPINInfo");
  KeyProcess& key = AddKey("pins");
  DEVHANDLE device = Connect(key);
  HAPPLICATION app = OpenApplication(device);
  ASSERT_NE(app, nullptr);
  std::string user = kDefaultUserPin, admin = kDefaultAdminPin, wrong = "87654321";
  ULONG retries = 0;
  ASSERT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, user.data(), &retries), SAR_OK);
  EXPECT_EQ(retries, kDefaultRetries);

  // The loop has no condition because expected is unsigned and can never drop below zero; the
  // break at 0 ends it before the decrement wraps. The try that brings the counter to 0 still
  // answers SAR_PIN_INCORRECT, and only the next one sees SAR_PIN_LOCKED.
  for (ULONG expected = kDefaultRetries - 1;; --expected) {
    SCOPED_TRACE(expected);
    ASSERT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, wrong.data(), &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, expected);
    if (expected == 0) break;
  }
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, user.data(), &retries), SAR_PIN_LOCKED) << "blocked: even the right PIN";
  // remaining starts at 99 so that the 0 expected below must have been written by the call.
  ULONG max = 0, remaining = 99;
  BOOL is_default = FALSE;
  ASSERT_EQ(CALL(SKF_GetPINInfo)(app, USER_TYPE, &max, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(max, kDefaultRetries);
  EXPECT_EQ(remaining, 0u);

  // A wrong administrator PIN costs an administrator try and unblocks nothing.
  std::string fresh = "fresh-pin";
  EXPECT_EQ(CALL(SKF_UnblockPIN)(app, wrong.data(), fresh.data(), &retries), SAR_PIN_INCORRECT);
  ASSERT_EQ(CALL(SKF_GetPINInfo)(app, ADMIN_TYPE, &max, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(remaining, kDefaultRetries - 1);
  ASSERT_EQ(CALL(SKF_UnblockPIN)(app, admin.data(), fresh.data(), &retries), SAR_OK);
  EXPECT_EQ(retries, kDefaultRetries) << "the administrator's counter, restored";
  // The old PIN is now merely incorrect, not locked, which shows both that the block is lifted and
  // that the PIN was replaced. It costs one try, which the correct PIN on the next line restores.
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, user.data(), &retries), SAR_PIN_INCORRECT);
  ASSERT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, fresh.data(), &retries), SAR_OK);
  EXPECT_EQ(retries, kDefaultRetries);

  std::string changed = "changed-pin";
  // A wrong old PIN must leave the current one in force; the next call proves it by changing from
  // fresh.
  EXPECT_EQ(CALL(SKF_ChangePIN)(app, USER_TYPE, wrong.data(), changed.data(), &retries), SAR_PIN_INCORRECT);
  ASSERT_EQ(CALL(SKF_ChangePIN)(app, USER_TYPE, fresh.data(), changed.data(), &retries), SAR_OK);
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, fresh.data(), &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, changed.data(), &retries), SAR_OK);
  ASSERT_EQ(CALL(SKF_GetPINInfo)(app, USER_TYPE, &max, &remaining, &is_default), SAR_OK);
  // The flag turns false once the PIN has been replaced, unlike the freshly created application in
  // the test above.
  EXPECT_EQ(is_default, FALSE);

  // The administrator PIN changes the same way, and the change is kept in the image.
  std::string new_admin = "new-admin";
  ASSERT_EQ(CALL(SKF_ChangePIN)(app, ADMIN_TYPE, admin.data(), new_admin.data(), &retries), SAR_OK);
  Disconnect(device);
  key.Stop();
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  app = OpenApplication(device);
  // Run after a restart, so these three results come from what the key stored: the old
  // administrator PIN fails, and both changed PINs work.
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, ADMIN_TYPE, admin.data(), &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, ADMIN_TYPE, new_admin.data(), &retries), SAR_OK);
  EXPECT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, changed.data(), &retries), SAR_OK);
}

TEST_F(AccessTest, AFailedTryStaysCountedWhenTheKeyIsKilled) {
  REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_GetPINInfo");
  KeyProcess& key = AddKey("counted");
  DEVHANDLE device = Connect(key);
  HAPPLICATION app = OpenApplication(device);
  std::string wrong = "wrong-pin";
  ULONG retries = 0;
  ASSERT_EQ(CALL(SKF_VerifyPIN)(app, USER_TYPE, wrong.data(), &retries), SAR_PIN_INCORRECT);
  ASSERT_EQ(retries, kDefaultRetries - 1);
  // The key is killed while the host is still connected, where the other tests disconnect and then
  // stop it. The lowered counter must therefore have been stored already when the failed try was
  // answered.
  key.Kill();
  Disconnect(device);
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  app = OpenApplication(device);
  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  // The counter is read without verifying a PIN first, since a correct one would restore it and
  // hide a lost decrement.
  ASSERT_EQ(CALL(SKF_GetPINInfo)(app, USER_TYPE, &max, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(remaining, kDefaultRetries - 1);
}

}  // namespace
}  // namespace e2e
