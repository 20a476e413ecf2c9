// demo.cpp - one real session through libqvskf.so against the virtual key that scripts/demo
// started: find the key, connect, read its information, authenticate the device, open the
// default application, verify the user PIN, keep a file, make a container with a signing key and
// sign a digest. Steps whose exports the library does not have yet are reported and left out.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/e2e_fixture.h"
#include "support/library.h"

namespace {

// Runs a short session and prints one line per call, so the output shows how far it got. Calls go
// through the CALL macro, and the lookup here decides which optional steps can run. Up to the
// device information a failure ends the program. After that the flag ok carries the result: once
// false, later work is skipped, but the application and the device are still closed.
bool Has(const char* name) { return e2e::Library::Get().Find(name) != nullptr; }

// The call is an argument, so it has already run when its label is printed. In "ok && Step(...)" a
// false ok therefore prevents the call itself.
bool Step(const char* what, ULONG rv) {
  std::printf("  %-44s %s", what, rv == SAR_OK ? "ok\n" : "");
  if (rv != SAR_OK) std::printf("failed, 0x%08X\n", rv);
  return rv == SAR_OK;
}

void Skipped(const char* what) { std::printf("  %-44s (not in this build of the library)\n", what); }

}  // namespace

int main() {
  if (!e2e::Library::Get().loaded()) {
    std::fprintf(stderr, "demo: cannot load the library: %s\n", e2e::Library::Get().error().c_str());
    return 1;
  }
  std::printf("qvskf demo: a session with the virtual key\n");
  ULONG size = 0;
  if (!Step("SKF_EnumDev (size)", CALL(SKF_EnumDev)(TRUE, nullptr, &size))) return 1;
  // The extra byte keeps names[0] readable when the reported size is 0.
  std::vector<char> names(size + 1, 0);
  if (!Step("SKF_EnumDev", CALL(SKF_EnumDev)(TRUE, names.data(), &size))) return 1;
  if (names[0] == '\0') {
    std::fprintf(stderr, "demo: no key found\n");
    return 1;
  }
  // Printing stops at the first NUL, so this shows the first listed name, the one connected to
  // below.
  std::printf("  key: %s\n", names.data());
  DEVHANDLE device = nullptr;
  if (!Step("SKF_ConnectDev", CALL(SKF_ConnectDev)(names.data(), &device))) return 1;
  DEVINFO info{};
  if (!Step("SKF_GetDevInfo", CALL(SKF_GetDevInfo)(device, &info))) return 1;
  // The precision of 32 bounds the read, since a full label has no terminator.
  std::printf("  label \"%.32s\", serial %.32s, %u of %u bytes free\n", info.Label, info.SerialNumber,
              info.FreeSpace, info.TotalSpace);

  bool ok = true;
  if (Has("SKF_GenRandom") && Has("SKF_DevAuth")) {
    // The random bytes fill the first 8 of 16; the rest stay zero, making one SM4 block to
    // encrypt.
    e2e::Key16 challenge{};
    ok = ok && Step("SKF_GenRandom (8-byte challenge)", CALL(SKF_GenRandom)(device, challenge.data(), 8));
    e2e::Key16 cryptogram = e2e::Sm4Encrypt(e2e::kDefaultDevAuthKey, challenge);
    ok = ok && Step("SKF_DevAuth (default device key)", CALL(SKF_DevAuth)(device, cryptogram.data(), 16));
  } else {
    Skipped("SKF_DevAuth");
  }

  HAPPLICATION app = nullptr;
  std::string app_name = e2e::kDefaultApplication;
  ok = ok && Step("SKF_OpenApplication DEFAULT_APP", CALL(SKF_OpenApplication)(device, app_name.data(), &app));
  if (ok && Has("SKF_VerifyPIN")) {
    std::string pin = e2e::kDefaultUserPin;
    ULONG retries = 0;
    ok = Step("SKF_VerifyPIN (user)", CALL(SKF_VerifyPIN)(app, USER_TYPE, pin.data(), &retries));
  } else if (ok) {
    Skipped("SKF_VerifyPIN");
  }

  if (ok) {
    std::string file = "demo.txt";
    const char text[] = "kept on the key";
    // The array size counts the terminator: 15 characters and a NUL make 16 bytes, so the bytes
    // read back print as a string.
    BYTE back[sizeof text] = {};
    ULONG back_size = sizeof back;
    ok = Step("SKF_CreateFile demo.txt",
              CALL(SKF_CreateFile)(app, file.data(), sizeof text, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT)) &&
         Step("SKF_WriteFile",
              CALL(SKF_WriteFile)(app, file.data(), 0, reinterpret_cast<BYTE*>(const_cast<char*>(text)), sizeof text)) &&
         Step("SKF_ReadFile", CALL(SKF_ReadFile)(app, file.data(), 0, sizeof text, back, &back_size)) &&
         Step("SKF_DeleteFile", CALL(SKF_DeleteFile)(app, file.data()));
    if (ok) std::printf("  read back: \"%s\"\n", reinterpret_cast<char*>(back));
  }

  // With ok true and this export present, the PIN was verified and not just skipped.
  if (ok && Has("SKF_VerifyPIN")) {
    HCONTAINER container = nullptr;
    std::string name = "demo-container";
    ok = Step("SKF_CreateContainer", CALL(SKF_CreateContainer)(app, name.data(), &container));
    if (ok && Has("SKF_GenECCKeyPair") && Has("SKF_ECCSignData") && Has("SKF_ECCVerify")) {
      ECCPUBLICKEYBLOB public_key{};
      ECCSIGNATUREBLOB signature{};
      BYTE digest[32];
      // Signing takes a 32-byte digest, so fixed bytes 0 to 31 serve without hashing a message.
      for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i);
      ok = Step("SKF_GenECCKeyPair (SM2)", CALL(SKF_GenECCKeyPair)(container, SGD_SM2_1, &public_key)) &&
           Step("SKF_ECCSignData", CALL(SKF_ECCSignData)(container, digest, sizeof digest, &signature)) &&
           Step("SKF_ECCVerify", CALL(SKF_ECCVerify)(device, &public_key, digest, sizeof digest, &signature));
    }
    if (ok) ok = Step("SKF_DeleteContainer", CALL(SKF_DeleteContainer)(app, name.data()));
  }

  // The application closes before its device, and neither result changes the exit code.
  if (app != nullptr) (void)Step("SKF_CloseApplication", CALL(SKF_CloseApplication)(app));
  (void)Step("SKF_DisConnectDev", CALL(SKF_DisConnectDev)(device));
  std::printf(ok ? "demo: done\n" : "demo: FAILED\n");
  return ok ? 0 : 1;
}
