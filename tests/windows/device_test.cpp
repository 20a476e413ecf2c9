// The device half: exclusive opens, the 32-bit handle, the pass-through's refusals and the
// enumeration's bounds. No key is attached here; the pass-through request itself needs one.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/windows/devices/device_handle_windows.h"

namespace qvskf::platform {
namespace {

// Exercises the device calls against the running system: narrowing and widening of handles,
// exclusive opening, the refusals of the SCSI pass-through and the bound on the key list. Where a
// path that opens is enough, the fixture makes a temporary file before the test and deletes it
// afterwards, so a test closes its handles before it ends. The enumeration test holds with or
// without matching devices, because it checks the form and number of the paths and not which ones
// appear.
constexpr char kNoSuchDevice[] = "\\\\.\\QvskfNoSuchDevice";
constexpr std::array<std::uint8_t, 10> kReceiveCdb = {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};

// A scratch file stands in for a key where only the open matters.
class ScratchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    // With 0 as the number, GetTempFileNameA picks an unused name and creates the file, so an open
    // with OPEN_EXISTING finds it.
    ASSERT_NE(GetTempFileNameA(dir, "qvk", 0, path_), 0u);
  }
  void TearDown() override { DeleteFileA(path_); }

  char path_[MAX_PATH] = {};
};

TEST(DeviceHandleTest, KeptInThirtyTwoBitsAndWidenedBySignExtension) {
  EXPECT_EQ(NarrowHandle(INVALID_HANDLE_VALUE), kNoDevice);
  EXPECT_EQ(WidenHandle(kNoDevice), INVALID_HANDLE_VALUE);
  // In a 64-bit process -2 has to become 0xFFFFFFFFFFFFFFFE; filling with zeros would give
  // 0x00000000FFFFFFFE, another handle. The next value has its top bit clear and keeps its upper
  // half zero.
  EXPECT_EQ(WidenHandle(-2), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)));
  EXPECT_EQ(WidenHandle(0x7FFFFFFC), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7FFFFFFC)));
}

TEST(OpenDeviceTest, MissingPathFailsWithTheSystemsError) {
  EXPECT_EQ(OpenDevice(nullptr), kNoDevice);
  // Cleared after the null path, so a non-zero error below comes from opening the missing device.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(OpenDevice(kNoSuchDevice), kNoDevice);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "left as CreateFileA set it";
  CloseDevice(kNoDevice);  // ignored
}

TEST_F(ScratchFileTest, OpenIsExclusiveUntilClosed) {
  const DeviceHandle first = OpenDevice(path_);
  ASSERT_NE(first, kNoDevice);
  EXPECT_EQ(OpenDevice(path_), kNoDevice) << "a second open of a held key";
  // This open shares both reading and writing, so the refusal comes from the sharing mode of the
  // handle in first.
  const HANDLE other = CreateFileA(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "nor anyone else's";
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  CloseDevice(first);
  const DeviceHandle again = OpenDevice(path_);
  EXPECT_NE(again, kNoDevice);
  CloseDevice(again);
}

TEST_F(ScratchFileTest, PassThroughRefusalsLeaveTheCountAlone) {
  const DeviceHandle file = OpenDevice(path_);
  ASSERT_NE(file, kNoDevice);
  std::array<std::uint8_t, 64> buffer{};
  const std::array<std::uint8_t, 17> long_cdb{};
  struct Case {
    const char* label;
    DeviceHandle handle;
    std::span<const std::uint8_t> cdb;
    std::uint8_t* data;
    std::uint32_t length;
  };
  // The first four rows each spoil one argument; the last is well formed and is refused for its
  // handle, which belongs to a plain file.
  const Case cases[] = {
      {"no device", kNoDevice, kReceiveCdb, buffer.data(), buffer.size()},
      {"no buffer for a length", file, kReceiveCdb, nullptr, buffer.size()},
      {"empty CDB", file, {}, buffer.data(), buffer.size()},
      {"CDB longer than 16 bytes", file, long_cdb, buffer.data(), buffer.size()},
      {"not a SCSI device", file, kReceiveCdb, buffer.data(), buffer.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A marker no refusal should replace: even a count of 0 written on failure would show.
    std::uint32_t transferred = 0xDEADBEEF;
    EXPECT_FALSE(ScsiPassThrough(c.handle, c.cdb, DataDirection::kIn, c.data, c.length, 15, &transferred));
    EXPECT_EQ(transferred, 0xDEADBEEFu);
  }
  EXPECT_FALSE(ScsiPassThrough(file, kReceiveCdb, DataDirection::kIn, buffer.data(), buffer.size(), 15, nullptr));
  CloseDevice(file);
}

TEST(EnumerateTest, ListsOnlyKeyPathsAndNoMoreThanAsked) {
  const std::vector<std::string> paths = EnumerateKeyPaths(10);
  EXPECT_LE(paths.size(), 10u);
  for (const std::string& path : paths) {
    EXPECT_NE(path.find("ven_qvx&prod_mass_storage_msd"), std::string::npos) << path;
  }
  // A maximum of 0 gives an empty list even if a key is present.
  EXPECT_TRUE(EnumerateKeyPaths(0).empty());
  WaitForKeyChange(100);  // returns: the enumeration paces the wait
}

}  // namespace
}  // namespace qvskf::platform
