// The RSA exports: one entry point under nine names that reads nothing, logs nothing and sends
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#if defined(__linux__)
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "ecc_test_support.h"

namespace qvskf::testing {
namespace {

using RsaTest = EccTest;

// The nine exports have different signatures, so their pointers cannot be compared directly. As
// integers they can.
template <typename F>
std::uintptr_t AddressOf(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Null is passed for every pointer and handle, so an export that looked at its arguments before
// refusing would fail here. The last two cases pass live handles to show that the refusal does not
// depend on bad input.
TEST_F(RsaTest, EveryRsaExportRefusesWithNullArgumentsAndDoesNothing) {
  LogCapture log;
  struct Case {
    const char* name;
    ULONG rv;
  };
  // All the calls run while this array is being initialised, not in the loop below. The log
  // capture therefore has to exist before it, and the checks for frames and log text after the
  // loop cover all of them together.
  const Case cases[] = {
      {"SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(nullptr, 0, nullptr)},
      {"SKF_ImportRSAKeyPair", SKF_ImportRSAKeyPair(nullptr, 0, nullptr, 0, nullptr, 0)},
      {"SKF_RSASignData", SKF_RSASignData(nullptr, nullptr, 0, nullptr, nullptr)},
      {"SKF_RSAVerify", SKF_RSAVerify(nullptr, nullptr, nullptr, 0, nullptr, 0)},
      {"SKF_RSAExportSessionKey", SKF_RSAExportSessionKey(nullptr, 0, nullptr, nullptr, nullptr, nullptr)},
      {"SKF_ExtRSAPubKeyOperation", SKF_ExtRSAPubKeyOperation(nullptr, nullptr, nullptr, 0, nullptr, nullptr)},
      {"SKF_ExtRSAPriKeyOperation", SKF_ExtRSAPriKeyOperation(nullptr, nullptr, nullptr, 0, nullptr, nullptr)},
      {"SKF_GenExtRSAKey", SKF_GenExtRSAKey(nullptr, 0, nullptr)},
      {"SKF_ExtRSAEncrypt", SKF_ExtRSAEncrypt(nullptr, nullptr, nullptr, 0, nullptr, nullptr)},
      // Real handles change nothing either.
      {"SKF_GenRSAKeyPair on an open container", SKF_GenRSAKeyPair(container_, 2048, nullptr)},
      {"SKF_GenExtRSAKey on a connected device", SKF_GenExtRSAKey(hdev_, 2048, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rv, 0x0A000003u);
  }
  EXPECT_TRUE(device().SentFrames().empty());
  EXPECT_EQ(log.Contents(), "");
}

// This compares the addresses as linked into the test binary. The test for the shared object
// repeats the check on what dlsym finds there.
TEST(RsaEntryPoint, NineNamesShareOneAddress) {
  const std::uintptr_t one = AddressOf(&SKF_GenRSAKeyPair);
  EXPECT_EQ(AddressOf(&SKF_ImportRSAKeyPair), one);
  EXPECT_EQ(AddressOf(&SKF_RSASignData), one);
  EXPECT_EQ(AddressOf(&SKF_RSAVerify), one);
  EXPECT_EQ(AddressOf(&SKF_RSAExportSessionKey), one);
  EXPECT_EQ(AddressOf(&SKF_ExtRSAPubKeyOperation), one);
  EXPECT_EQ(AddressOf(&SKF_ExtRSAPriKeyOperation), one);
  EXPECT_EQ(AddressOf(&SKF_GenExtRSAKey), one);
  EXPECT_EQ(AddressOf(&SKF_ExtRSAEncrypt), one);
}

#if defined(__linux__)
// The shipped library, built next to this test binary (build/<dir>/src and build/<dir>/tests).
std::string SharedLibraryPath() {
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned count.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // An empty path makes the access check in the caller fail, which skips the test instead of
  // failing it.
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  // For /w/build/x/tests/unit the first erase leaves /w/build/x/tests and the second leaves
  // /w/build/x/, keeping the slash that the suffix needs.
  path.erase(path.rfind('/'));
  path.erase(path.rfind('/') + 1);
  return path + "src/libqvskf.so";
}

TEST(RsaEntryPoint, NineNamesShareOneAddressInTheSharedObject) {
  const std::string path = SharedLibraryPath();
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "shared library not built at " << path;
  // The lookups below go through this handle, so they find the library's own exports and not the
  // functions linked into the test.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* const names[] = {"SKF_GenRSAKeyPair",         "SKF_ImportRSAKeyPair",      "SKF_RSASignData",
                               "SKF_RSAVerify",             "SKF_RSAExportSessionKey",   "SKF_ExtRSAPubKeyOperation",
                               "SKF_ExtRSAPriKeyOperation", "SKF_GenExtRSAKey",          "SKF_ExtRSAEncrypt"};
  // The null check on this first address matters: if none of the names were exported, every lookup
  // would return null and the comparisons in the loop would all hold.
  void* const one = dlsym(library, names[0]);
  ASSERT_NE(one, nullptr);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dlsym(library, name), one);
  }
  // The entry point itself is not exported under its own name.
  EXPECT_EQ(dlsym(library, "Rsa_NotSupported"), nullptr);
  dlclose(library);
}
#endif

}  // namespace
}  // namespace qvskf::testing
