// The key enumeration's rules, with the SetupAPI calls replaced by a table of CD-ROM interfaces:
// which paths are keys (the vendor text, case-sensitive, within the first 259 characters), what
// spoils a walk, the bound on the list, the pauses, and the information set released on every way
// out.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/devices/setupapi_calls.h"

namespace qvskf::platform {
namespace {

constexpr GUID kCdromInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr char kIdentity[] = "ven_qvx&prod_mass_storage_msd";

std::string KeyPath(int n) { return "\\\\?\\usbstor#cdrom&" + std::string(kIdentity) + "#" + std::to_string(n); }

struct FakeInterface {
  std::string path;
  DWORD flags = 0;
  bool detail_fails = false;  // the second detail call (with the record) fails
  bool no_size = false;       // the size query gives 0
};

// The interfaces SetupAPI would report, and what the enumeration did with them.
struct FakeSetupApi {
  std::vector<FakeInterface> interfaces;
  bool class_devs_fails = false;
  int sets_open = 0;
  int sets_destroyed = 0;
  int enum_calls = 0;
  int pauses = 0;
  bool right_class = false;
  std::vector<DWORD> pause_lengths;
};

FakeSetupApi* g_fake = nullptr;
const HDEVINFO kFakeSet = reinterpret_cast<HDEVINFO>(static_cast<std::intptr_t>(0x5E7));

HDEVINFO WINAPI FakeGetClassDevs(const GUID* guid, PCSTR enumerator, HWND, DWORD flags) {
  g_fake->right_class = guid != nullptr && std::memcmp(guid, &kCdromInterface, sizeof *guid) == 0 &&
                        enumerator == nullptr && flags == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (g_fake->class_devs_fails) return INVALID_HANDLE_VALUE;
  ++g_fake->sets_open;
  return kFakeSet;
}

BOOL WINAPI FakeEnumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                               PSP_DEVICE_INTERFACE_DATA data) {
  ++g_fake->enum_calls;
  if (set != kFakeSet || data == nullptr || data->cbSize != sizeof *data || index >= g_fake->interfaces.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->Flags = g_fake->interfaces[index].flags;
  data->Reserved = index;  // which interface the detail calls ask about
  return TRUE;
}

BOOL WINAPI FakeDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                       DWORD size, PDWORD needed, PSP_DEVINFO_DATA device) {
  const FakeInterface& f = g_fake->interfaces.at(data->Reserved);
  const DWORD required =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + f.path.size() + 1);
  if (needed != nullptr) *needed = f.no_size ? 0 : required;
  if (detail == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (set != kFakeSet || f.detail_fails || size < required || detail->cbSize != sizeof *detail ||
      (device != nullptr && device->cbSize != sizeof *device)) {
    return FALSE;
  }
  std::memcpy(detail->DevicePath, f.path.c_str(), f.path.size() + 1);
  return TRUE;
}

BOOL WINAPI FakeDestroy(HDEVINFO set) {
  if (set == kFakeSet) ++g_fake->sets_destroyed;
  return TRUE;
}

void WINAPI FakeSleep(DWORD ms) {
  ++g_fake->pauses;
  g_fake->pause_lengths.push_back(ms);
}

constexpr SetupApiCalls kFakeCalls = {FakeGetClassDevs, FakeEnumInterfaces, FakeDetail, FakeDestroy, FakeSleep};

class KeyPathFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    ReplaceSetupApiCallsForTesting(&kFakeCalls);
  }
  void TearDown() override {
    ReplaceSetupApiCallsForTesting(nullptr);
    g_fake = nullptr;
  }

  // Enumerates, and checks that the set was released as often as it was taken.
  std::vector<std::string> Enumerate(std::size_t max_paths = 10) {
    std::vector<std::string> paths = EnumerateKeyPaths(max_paths);
    EXPECT_TRUE(fake_.right_class) << "present CD-ROM interfaces";
    EXPECT_EQ(fake_.sets_destroyed, fake_.sets_open) << "the information set is released";
    return paths;
  }

  FakeSetupApi fake_;
};

TEST_F(KeyPathFilterTest, OnlyPathsCarryingTheVendorTextInLowerCaseAreKeys) {
  const std::string upper = "\\\\?\\usbstor#cdrom&VEN_QVX&PROD_MASS_STORAGE_MSD#2";
  const std::string mixed = "\\\\?\\usbstor#cdrom&Ven_Qvx&Prod_Mass_Storage_Msd#3";
  const std::string other = "\\\\?\\ide#cdromhl-dt-st_dvd#4";
  const std::string almost = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage#5";
  fake_.interfaces = {{other}, {KeyPath(1)}, {upper}, {mixed}, {almost}, {KeyPath(6)}};
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{KeyPath(1), KeyPath(6)}));
  // A pause of 100 ms before every query, the last (failing) one included.
  EXPECT_EQ(fake_.enum_calls, 7);
  EXPECT_EQ(fake_.pauses, 7);
  EXPECT_EQ(fake_.pause_lengths, std::vector<DWORD>(7, 100));
}

TEST_F(KeyPathFilterTest, OnlyTheFirst259CharactersAreSearchedButTheWholePathIsListed) {
  const std::size_t identity = std::strlen(kIdentity);
  // The text ends at character 259: found; one character later, it ends at 260: not.
  const std::string inside = std::string(259 - identity, 'x') + kIdentity + std::string(100, 'y');
  const std::string beyond = std::string(260 - identity, 'x') + kIdentity;
  ASSERT_EQ(inside.find(kIdentity) + identity, 259u);
  fake_.interfaces = {{beyond}, {inside}};
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{inside}));
}

TEST_F(KeyPathFilterTest, ARemovedOrUnreadableInterfaceSpoilsTheWholeWalk) {
  struct Case {
    const char* what;
    FakeInterface spoiler;
  };
  const Case cases[] = {
      {"flagged removed", {KeyPath(2), SPINT_REMOVED}},
      {"flagged removed among other flags", {KeyPath(2), SPINT_ACTIVE | SPINT_REMOVED}},
      {"its detail cannot be read", {KeyPath(2), 0, true}},
      {"its detail has no size", {KeyPath(2), 0, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakeSetupApi{};
    fake_.interfaces = {{KeyPath(1)}, c.spoiler, {KeyPath(3)}};
    EXPECT_TRUE(Enumerate().empty()) << "the key found before is dropped too";
    EXPECT_EQ(fake_.enum_calls, 2) << "the walk ends there";
    EXPECT_EQ(fake_.sets_destroyed, 1);
  }
  // An interface that is active (not removed) is walked as usual.
  fake_ = FakeSetupApi{};
  fake_.interfaces = {{KeyPath(1), SPINT_ACTIVE}};
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{KeyPath(1)}));
}

TEST_F(KeyPathFilterTest, KeysBeyondTheMaximumAreWalkedPast) {
  for (int i = 0; i < 12; ++i) fake_.interfaces.push_back({KeyPath(i)});
  fake_.interfaces.insert(fake_.interfaces.begin() + 11, FakeInterface{KeyPath(99), SPINT_REMOVED});
  // Walked past, not stopped at: a removed interface after the tenth key still spoils the walk.
  EXPECT_TRUE(Enumerate().empty());
  fake_ = FakeSetupApi{};
  for (int i = 0; i < 12; ++i) fake_.interfaces.push_back({KeyPath(i)});
  const std::vector<std::string> paths = Enumerate();
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths.front(), KeyPath(0));
  EXPECT_EQ(paths.back(), KeyPath(9));
  EXPECT_EQ(fake_.enum_calls, 13);
  EXPECT_EQ(fake_.sets_destroyed, 1);
  fake_ = FakeSetupApi{};
  fake_.interfaces = {{KeyPath(0)}, {KeyPath(1)}};
  EXPECT_EQ(Enumerate(1), (std::vector<std::string>{KeyPath(0)}));
}

TEST_F(KeyPathFilterTest, NoInformationSetNoListAndTheWaitPausesItself) {
  fake_.class_devs_fails = true;
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_EQ(fake_.sets_open, 0);
  EXPECT_EQ(fake_.sets_destroyed, 0) << "nothing to release";
  EXPECT_EQ(fake_.pauses, 0);
  // The enumeration did not pause, so the device-event wait does, at most 100 ms.
  WaitForKeyChange(5000);
  EXPECT_EQ(fake_.pause_lengths, std::vector<DWORD>{100});
  WaitForKeyChange(30);
  EXPECT_EQ(fake_.pause_lengths, (std::vector<DWORD>{100, 30}));

  // After an enumeration that paused, the wait returns at once.
  fake_ = FakeSetupApi{};
  EXPECT_TRUE(Enumerate().empty());
  EXPECT_EQ(fake_.pauses, 1);
  WaitForKeyChange(5000);
  EXPECT_EQ(fake_.pauses, 1);
}

}  // namespace
}  // namespace qvskf::platform
