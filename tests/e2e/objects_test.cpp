// Files with rights, containers and certificates, and everything still there after the key has
// been pulled out and plugged in again.
#include <string>
#include <vector>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

// Drives the SKF library against a running key process and checks which file, container and
// certificate calls pass before the user PIN, after it, and once the login is gone. The fixture
// connects one key and opens its application, and the tests work on those shared handles. Order
// matters throughout: the login is state that lasts from one call to the next, so refusals are
// checked before VerifyUser or after something has ended the login. The last test replugs the key,
// which makes handles taken earlier stale, and reads everything back through new ones.
constexpr ULONG kSecurityNotSatisfied = 0x6982;

class ObjectsTest : public VkeyTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use device_ and app_ without
  // checking them for null.
  void SetUp() override {
    VkeyTest::SetUp();
    key_ = &AddKey("objects");
    device_ = Connect(*key_);
    ASSERT_NE(device_, nullptr);
    app_ = OpenApplication(device_);
    ASSERT_NE(app_, nullptr);
  }
  // The PIN is copied into a std::string because the call takes a non-const pointer. The retry
  // count is dropped, and the status goes back to the caller, who must assert it.
  ULONG VerifyUser() {
    std::string pin = kDefaultUserPin;
    ULONG retries = 0;
    return CALL(SKF_VerifyPIN)(app_, USER_TYPE, pin.data(), &retries);
  }
  // The host side disconnects before the process stops, and the same KeyProcess is then started
  // again. Only device_ and app_ are renewed, so a test must reopen by name any other application
  // or container it holds.
  void Replug() {
    Disconnect(device_);
    key_->Stop();
    ASSERT_TRUE(key_->Start());
    device_ = Connect(*key_);
    app_ = OpenApplication(device_);
  }

  // Kept so that Replug can stop and start the same key.
  KeyProcess* key_ = nullptr;
  DEVHANDLE device_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

TEST_F(ObjectsTest, FileRightsAreRefusedBeforeThePinAndGrantedAfter) {
  REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_ClearSecureState");
  std::string name = "secret";
  // Creating the file works without the PIN; the two rights guard only reading and writing.
  ASSERT_EQ(CALL(SKF_CreateFile)(app_, name.data(), 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  EXPECT_EQ(CALL(SKF_CreateFile)(app_, name.data(), 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
            SAR_FILE_ALREADY_EXIST);
  std::vector<BYTE> data(64, 0x5A);
  std::vector<BYTE> back(64, 0);
  // The size goes in as the buffer's capacity and is passed by address, so it is set again before
  // each later read.
  ULONG size = static_cast<ULONG>(back.size());
  EXPECT_EQ(CALL(SKF_WriteFile)(app_, name.data(), 0, data.data(), 64), kSecurityNotSatisfied);
  EXPECT_EQ(CALL(SKF_ReadFile)(app_, name.data(), 0, 64, back.data(), &size), kSecurityNotSatisfied);

  ASSERT_EQ(VerifyUser(), SAR_OK);
  ASSERT_EQ(CALL(SKF_WriteFile)(app_, name.data(), 0, data.data(), 64), SAR_OK);
  size = static_cast<ULONG>(back.size());
  ASSERT_EQ(CALL(SKF_ReadFile)(app_, name.data(), 0, 64, back.data(), &size), SAR_OK);
  EXPECT_EQ(back, data);

  FILEATTRIBUTE info{};
  ASSERT_EQ(CALL(SKF_GetFileInfo)(app_, name.data(), &info), SAR_OK);
  // The braces make a temporary ULONG, so the macro's reference parameter does not bind to the
  // struct's own field.
  EXPECT_EQ(ULONG{info.FileSize}, 64u);
  EXPECT_EQ(ULONG{info.ReadRights}, SECURE_USER_ACCOUNT);
  EXPECT_EQ(ULONG{info.WriteRights}, SECURE_USER_ACCOUNT);

  // Clearing the security state takes the right away again.
  ASSERT_EQ(CALL(SKF_ClearSecureState)(app_), SAR_OK);
  size = static_cast<ULONG>(back.size());
  EXPECT_EQ(CALL(SKF_ReadFile)(app_, name.data(), 0, 64, back.data(), &size), kSecurityNotSatisfied);
}

TEST_F(ObjectsTest, FileRightsByAccount) {
  REQUIRE_EXPORTS("SKF_VerifyPIN");
  // The two flags are the expected outcome of a one-byte write, first without a login and then
  // with the user's.
  struct Case {
    const char* name;
    ULONG write_rights;
    bool before_pin;
    bool after_user_pin;
  };
  // Rights are bits that can be combined. "admin" stays refused after the user PIN, while "either"
  // opens because the user bit is among its two.
  const Case cases[] = {
      {"anyone", SECURE_ANYONE_ACCOUNT, true, true},
      {"never", SECURE_NEVER_ACCOUNT, false, false},
      {"admin", SECURE_ADM_ACCOUNT, false, false},
      {"user", SECURE_USER_ACCOUNT, false, true},
      {"either", SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, false, true},
  };
  BYTE byte = 7;
  for (const Case& c : cases) {
    std::string name = c.name;
    // Reading is open to anyone in each row, so the write right is the only thing that varies.
    ASSERT_EQ(CALL(SKF_CreateFile)(app_, name.data(), 1, SECURE_ANYONE_ACCOUNT, c.write_rights), SAR_OK) << c.name;
  }
  // This pass has to finish before VerifyUser, since the login then applies to the files of all
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_EQ(CALL(SKF_WriteFile)(app_, name.data(), 0, &byte, 1), c.before_pin ? SAR_OK : kSecurityNotSatisfied);
  }
  ASSERT_EQ(VerifyUser(), SAR_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_EQ(CALL(SKF_WriteFile)(app_, name.data(), 0, &byte, 1), c.after_user_pin ? SAR_OK : kSecurityNotSatisfied);
  }
}

TEST_F(ObjectsTest, ContainersAndCertificatesNeedTheUserPinToChange) {
  REQUIRE_EXPORTS("SKF_VerifyPIN");
  std::string name = "container-1";
  HCONTAINER container = nullptr;
  EXPECT_EQ(CALL(SKF_CreateContainer)(app_, name.data(), &container), kSecurityNotSatisfied);
  ASSERT_EQ(VerifyUser(), SAR_OK);
  ASSERT_EQ(CALL(SKF_CreateContainer)(app_, name.data(), &container), SAR_OK);
  EXPECT_EQ(CALL(SKF_CreateContainer)(app_, name.data(), &container), SAR_CONTAINER_EXISTS);
  // The refused duplicate was given the same variable, so the handle is taken afresh here.
  ASSERT_EQ(CALL(SKF_OpenContainer)(app_, name.data(), &container), SAR_OK);
  // 99 is a marker: the 0 expected below can then only have come from the call.
  ULONG type = 99;
  ASSERT_EQ(CALL(SKF_GetContainerType)(container, &type), SAR_OK);
  EXPECT_EQ(type, 0u) << "no key pair yet";

  std::vector<BYTE> cert(4096);
  // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. Zero bytes recur
  // every 256 positions, which would expose a copy that stops at a NUL.
  for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(CALL(SKF_ImportCertificate)(container, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  ULONG size = 0;
  // A null buffer asks only for the length, here 4096, which then sizes the real export.
  ASSERT_EQ(CALL(SKF_ExportCertificate)(container, TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, cert.size());
  std::vector<BYTE> back(size);
  ASSERT_EQ(CALL(SKF_ExportCertificate)(container, TRUE, back.data(), &size), SAR_OK);
  EXPECT_EQ(back, cert);
  EXPECT_NE(CALL(SKF_ExportCertificate)(container, FALSE, nullptr, &size), SAR_OK) << "no exchange certificate";

  // Enumerating, opening and exporting need nothing; importing and deleting need the PIN again.
  ASSERT_EQ(CALL(SKF_ClearSecureState)(app_), SAR_OK);
  char list[256] = {};
  ULONG list_size = sizeof list;
  ASSERT_EQ(CALL(SKF_EnumContainer)(app_, list, &list_size), SAR_OK);
  // The length is given because a plain literal would end at its first NUL: 11 characters, the
  // name's NUL and the list's closing NUL make 13.
  EXPECT_EQ(std::string(list, list_size), std::string("container-1\0\0", 13));
  ASSERT_EQ(CALL(SKF_OpenContainer)(app_, name.data(), &container), SAR_OK);
  size = static_cast<ULONG>(back.size());
  EXPECT_EQ(CALL(SKF_ExportCertificate)(container, TRUE, back.data(), &size), SAR_OK);
  // The FALSE slot is still empty, so this refusal is about the missing login and not about
  // replacing a certificate.
  EXPECT_EQ(CALL(SKF_ImportCertificate)(container, FALSE, cert.data(), 16), kSecurityNotSatisfied);
  EXPECT_EQ(CALL(SKF_DeleteContainer)(app_, name.data()), kSecurityNotSatisfied);
  ASSERT_EQ(VerifyUser(), SAR_OK);
  EXPECT_EQ(CALL(SKF_DeleteContainer)(app_, name.data()), SAR_OK);
  EXPECT_EQ(CALL(SKF_OpenContainer)(app_, name.data(), &container), SAR_CONTAINER_NOT_EXISTS);
}

TEST_F(ObjectsTest, FilesAreListedAndDeletedAndClosingEndsTheLogin) {
  REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_EnumFiles", "SKF_DeleteFile", "SKF_CloseApplication", "SKF_CloseContainer");
  std::string first = "first", second = "second";
  ASSERT_EQ(CALL(SKF_CreateFile)(app_, first.data(), 8, SECURE_USER_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(CALL(SKF_CreateFile)(app_, second.data(), 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  // Each name ends with a NUL and one more ends the list: 5 + 1 + 6 + 1 + 1 = 14.
  const std::string both("first\0second\0\0", 14);
  ULONG size = 0;
  ASSERT_EQ(CALL(SKF_EnumFiles)(app_, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, both.size());
  char list[64] = {};
  size = sizeof list;
  ASSERT_EQ(CALL(SKF_EnumFiles)(app_, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, size), both);
  ASSERT_EQ(CALL(SKF_DeleteFile)(app_, second.data()), SAR_OK);
  EXPECT_EQ(CALL(SKF_DeleteFile)(app_, second.data()), 0x6A82u) << "no such file";
  size = sizeof list;
  ASSERT_EQ(CALL(SKF_EnumFiles)(app_, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, size), std::string("first\0\0", 7));

  // The card drops an application's security state when it is closed, and its open containers.
  ASSERT_EQ(VerifyUser(), SAR_OK);
  std::string container_name = "c";
  HCONTAINER container = nullptr;
  ASSERT_EQ(CALL(SKF_CreateContainer)(app_, container_name.data(), &container), SAR_OK);
  ASSERT_EQ(CALL(SKF_CloseContainer)(container), SAR_OK);
  ASSERT_EQ(CALL(SKF_OpenContainer)(app_, container_name.data(), &container), SAR_OK);
  BYTE byte = 0;
  size = 1;
  // "first" is readable only by the user, so this read proves the login is in force just before
  // the application is closed.
  ASSERT_EQ(CALL(SKF_ReadFile)(app_, first.data(), 0, 1, &byte, &size), SAR_OK);
  ASSERT_EQ(CALL(SKF_CloseApplication)(app_), SAR_OK);
  std::string app_name = kDefaultApplication;
  ASSERT_EQ(CALL(SKF_OpenApplication)(device_, app_name.data(), &app_), SAR_OK);
  size = 1;
  // The same read on the new handle is refused for want of rights, which shows that the file is
  // still there and only the login has gone.
  EXPECT_EQ(CALL(SKF_ReadFile)(app_, first.data(), 0, 1, &byte, &size), kSecurityNotSatisfied);
  BYTE cert = 1;
  // No user is logged in here either, yet the status expected is the one for the stale container,
  // not kSecurityNotSatisfied.
  EXPECT_EQ(CALL(SKF_ImportCertificate)(container, TRUE, &cert, 1), 0x6A88u) << "the container was closed with it";
  // Closing a container of a closed application is still answered; opening it again works.
  EXPECT_EQ(CALL(SKF_CloseContainer)(container), SAR_OK);
  ASSERT_EQ(CALL(SKF_OpenContainer)(app_, container_name.data(), &container), SAR_OK);
  ULONG type = 99;
  EXPECT_EQ(CALL(SKF_GetContainerType)(container, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
}

TEST_F(ObjectsTest, EverythingSurvivesPullingTheKeyOut) {
  REQUIRE_EXPORTS("SKF_VerifyPIN", "SKF_DevAuth");
  ASSERT_EQ(DevAuth(device_, kDefaultDevAuthKey), SAR_OK);
  std::string app_name = "KEPT", admin = "admin-pin", user = "user-pin";
  HAPPLICATION kept = nullptr;
  // The retry limits differ, 3 for the admin and 4 for the user, so the check for 3 after the
  // replug would notice the two being swapped.
  ASSERT_EQ(CALL(SKF_CreateApplication)(device_, app_name.data(), admin.data(), 3, user.data(), 4,
                                        SECURE_ANYONE_ACCOUNT, &kept),
            SAR_OK);
  std::string file = "notes", container_name = "c";
  std::vector<BYTE> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(CALL(SKF_CreateFile)(kept, file.data(), 100, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  // Writes bytes 50 to 57 of a 100-byte file, so the offset has to survive as well as the data.
  ASSERT_EQ(CALL(SKF_WriteFile)(kept, file.data(), 50, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  ULONG retries = 0;
  ASSERT_EQ(CALL(SKF_VerifyPIN)(kept, USER_TYPE, user.data(), &retries), SAR_OK);
  HCONTAINER container = nullptr;
  ASSERT_EQ(CALL(SKF_CreateContainer)(kept, container_name.data(), &container), SAR_OK);
  ASSERT_EQ(CALL(SKF_ImportCertificate)(container, FALSE, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  std::string label = "kept label";
  ASSERT_EQ(CALL(SKF_SetLabel)(device_, label.data()), SAR_OK);

  Replug();
  DEVINFO info{};
  ASSERT_EQ(CALL(SKF_GetDevInfo)(device_, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label), label);
  // The file counts with the 100 bytes it was created with, not the 8 written, and the certificate
  // with its 8. Free space is therefore the total less 108; the application and the container
  // themselves take nothing from it.
  EXPECT_EQ(ULONG{info.FreeSpace}, info.TotalSpace - 100 - data.size());
  // The handles in kept and container date from before the replug, so both are opened again by
  // name.
  ASSERT_EQ(CALL(SKF_OpenApplication)(device_, app_name.data(), &kept), SAR_OK);
  std::vector<BYTE> back(data.size());
  ULONG size = static_cast<ULONG>(back.size());
  ASSERT_EQ(CALL(SKF_ReadFile)(kept, file.data(), 50, size, back.data(), &size), SAR_OK);
  EXPECT_EQ(back, data);
  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  ASSERT_EQ(CALL(SKF_GetPINInfo)(kept, ADMIN_TYPE, &max, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(max, 3u);
  ASSERT_EQ(CALL(SKF_OpenContainer)(kept, container_name.data(), &container), SAR_OK);
  size = static_cast<ULONG>(back.size());
  ASSERT_EQ(CALL(SKF_ExportCertificate)(container, FALSE, back.data(), &size), SAR_OK);
  EXPECT_EQ(back, data);
  // The PIN state did not survive: a new host starts with nothing verified.
  HCONTAINER other = nullptr;
  std::string other_name = "other";
  EXPECT_EQ(CALL(SKF_CreateContainer)(kept, other_name.data(), &other), kSecurityNotSatisfied);
}

}  // namespace
}  // namespace e2e
