// The cross-built qvskf.dll as a Windows host loads it: every listed name resolves, and a few
// exports that need no key run, trace and keep the caller's last error.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The signatures used here, as the host sees them. skf.h is not included: its ULONG, LONG and
// DWORD (32-bit integer types) clash with windows.h's (unsigned long and long, also 32 bits).
using ULONG = std::uint32_t;
using DEVHANDLE = void*;
using VersionFunction = ULONG __stdcall(char* buffer, ULONG* length);
using EnumDevFunction = ULONG __stdcall(std::int32_t present, char* list, ULONG* size);
using ConnectDevFunction = ULONG __stdcall(char* name, DEVHANDLE* device);
constexpr ULONG SAR_OK = 0;
constexpr ULONG SAR_MEMORYERR = 0x0A00000E;

// The included text lands inside the initializer, so it has to be a comma-separated list of
// strings. A name added there is looked up by EveryListedNameResolves with no change here.
constexpr const char* kExportNames[] = {
#include "export_names.inc"
};

constexpr char kLogPath[] = "D:\\QVSKF_LOG.log";
constexpr char kNoSuchDevice[] = "\\\\.\\QvskfNoSuchDevice";

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(library_, nullptr) << "qvskf.dll did not load: " << GetLastError(); }
  // Runs even when the assertion in SetUp fails, hence the null check.
  void TearDown() override {
    if (library_ != nullptr) FreeLibrary(library_);
  }

  template <typename Function>
  Function* Get(const char* name) {
    // The cast tells the compiler nothing about the real export, so the alias passed as Function
    // must match its parameters and calling convention. A missing name comes back as null, which
    // callers assert against before the call.
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
  }

  // Loaded while the fixture is constructed, before SetUp checks it; FreeLibrary in TearDown
  // balances this load.
  HMODULE library_ = LoadLibraryA("qvskf.dll");
};

TEST_F(LibraryTest, EveryListedNameResolves) {
  for (const char* name : kExportNames) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetProcAddress(library_, name), nullptr);
  }
}

TEST_F(LibraryTest, VersionAndAnEmptyDeviceList) {
  auto* version = Get<VersionFunction>("QVX_GetSDKVersion");
  auto* enum_dev = Get<EnumDevFunction>("SKF_EnumDev");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(enum_dev, nullptr);
  char text[32] = {};
  // Capacity on the way in, size on the way out: 32 becomes 15, the 14 characters of the version
  // and the closing NUL.
  ULONG length = sizeof text;
  ASSERT_EQ(version(text, &length), SAR_OK);
  EXPECT_EQ(length, 15u);
  EXPECT_STREQ(text, "1.0.1_20200416");

  // No key is attached here: the list is its two NUL bytes.
  char list[64];
  // Filled with a non-zero byte so that the two NULs checked below must have been written by the
  // call.
  std::memset(list, 'x', sizeof list);
  ULONG size = sizeof list;
  ASSERT_EQ(enum_dev(1, list, &size), SAR_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(list[1], '\0');
}

TEST_F(LibraryTest, FailedOpenKeepsTheSystemsLastError) {
  auto* connect = Get<ConnectDevFunction>("SKF_ConnectDev");
  ASSERT_NE(connect, nullptr);
  // The same path opened directly supplies the error code to expect, so no particular system code
  // is fixed here.
  const HANDLE probe = CreateFileA(kNoSuchDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(probe, INVALID_HANDLE_VALUE);
  const DWORD expected = GetLastError();
  SetLastError(ERROR_SUCCESS);
  // Starts non-null to show that a failed connect sets the handle to null.
  DEVHANDLE device = reinterpret_cast<DEVHANDLE>(1);
  // The export takes a non-const char*, so it gets a writable copy; sizeof includes the NUL.
  char name[sizeof kNoSuchDevice];
  std::memcpy(name, kNoSuchDevice, sizeof name);
  EXPECT_EQ(connect(name, &device), SAR_MEMORYERR);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(GetLastError(), expected) << "tracing must not disturb what the failed open left";
}

TEST_F(LibraryTest, TraceLinesGoToAnExistingLogInTextMode) {
  const DWORD root = GetFileAttributesA("D:\\");
  if (root == INVALID_FILE_ATTRIBUTES || (root & FILE_ATTRIBUTE_DIRECTORY) == 0) GTEST_SKIP() << "no D: drive";
  // Skipping here keeps the DeleteFileA below from removing a log that this test did not create.
  if (GetFileAttributesA(kLogPath) != INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "a trace log is in use";
  { std::ofstream create(kLogPath, std::ios::binary); }
  auto* version = Get<VersionFunction>("QVX_GetSDKVersion");
  ASSERT_NE(version, nullptr);
  ULONG length = 15;
  EXPECT_EQ(version(nullptr, &length), SAR_OK);
  // Binary mode keeps each CR LF pair as stored; a text-mode read would turn it into a bare
  // newline and defeat the check below.
  std::ifstream in(kLogPath, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  DeleteFileA(kLogPath);
  const std::string start = "*********** QVX_GetSDKVersion Start!************\r\n";
  const std::string end = "*********** QVX_GetSDKVersion End!************\r\n";
  const std::size_t at = log.find(start);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from the start banner onwards also proves the order of the two banners.
  EXPECT_NE(log.find(end, at), std::string::npos) << log;
  EXPECT_NE(log.find(" pid="), std::string::npos) << log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      // Testing i > 0 first keeps a newline at byte 0 from reading before the string.
      EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "a bare newline at byte " << i;
    }
  }
}

}  // namespace
