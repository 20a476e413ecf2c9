// The fingerprint module: three-step enrolment of the presented finger, verification of an
// enrolled and of another finger, deletion of one and of all.
#include <string>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using FingerTest = VkeyTest;

// Module statuses as the library reports them (0x0E000000 | status).
constexpr ULONG kNoFinger = 0x0E000001;
constexpr ULONG kNoMatch = 0x0E000002;
constexpr ULONG kOutOfOrder = 0x0E000003;
constexpr ULONG kFingerChanged = 0x0E000004;
constexpr ULONG kUnknownNumber = 0x0E000006;

TEST_F(FingerTest, EnrolVerifyAndDelete) {
  REQUIRE_EXPORTS("FL_AppendFinger_First", "FL_VerifyFinger");
  KeyProcess& key = AddKey("finger");
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);

  EXPECT_EQ(CALL(FL_AppendFinger_First)(device), kNoFinger) << "nothing on the sensor";
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoFinger);

  PresentFinger(key, 3);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoMatch) << "nothing enrolled yet";
  EXPECT_EQ(CALL(FL_AppendFinger_Second)(device), kOutOfOrder);
  ASSERT_EQ(CALL(FL_AppendFinger_First)(device), SAR_OK);
  ASSERT_EQ(CALL(FL_AppendFinger_Second)(device), SAR_OK);
  BYTE three = 0;
  ASSERT_EQ(CALL(FL_AppendFinger_Third)(device, &three), SAR_OK);
  EXPECT_EQ(three, 1);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), SAR_OK);

  // Changing fingers in the middle of an enrolment fails it.
  PresentFinger(key, 7);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoMatch);
  ASSERT_EQ(CALL(FL_AppendFinger_First)(device), SAR_OK);
  PresentFinger(key, 8);
  EXPECT_EQ(CALL(FL_AppendFinger_Second)(device), kFingerChanged);
  ASSERT_EQ(CALL(FL_AppendFinger_First)(device), SAR_OK);
  ASSERT_EQ(CALL(FL_AppendFinger_Second)(device), SAR_OK);
  BYTE eight = 0;
  ASSERT_EQ(CALL(FL_AppendFinger_Third)(device, &eight), SAR_OK);
  EXPECT_EQ(eight, 2);

  // Enrolled fingers are in the image.
  Disconnect(device);
  key.Stop();
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), SAR_OK);

  ASSERT_EQ(CALL(FL_DeleteSpecialFinger)(device, eight), SAR_OK);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoMatch);
  EXPECT_EQ(CALL(FL_DeleteSpecialFinger)(device, eight), kUnknownNumber);
  PresentFinger(key, 3);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), SAR_OK);
  ASSERT_EQ(CALL(FL_DeleteAllFinger)(device), SAR_OK);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoMatch);
  PresentFinger(key, 0);
  EXPECT_EQ(CALL(FL_VerifyFinger)(device), kNoFinger);
}

}  // namespace
}  // namespace e2e
