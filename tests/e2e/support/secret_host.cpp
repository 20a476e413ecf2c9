// A host for the secret-memory test: loads the library as an application linked against it would
// have it bound (lazily, unless the library asks otherwise), then runs one session step by step.
// The PIN and the session key come in on standard input just before the step that uses them, into
// buffers wiped right after that call, and never pass through stdio. After each step it writes
// "STEP <name> <result in hex>" on standard output and waits for one byte on standard input, while
// the test reads its memory.
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "skf.h"

namespace {

void* g_library = nullptr;

template <class F>
F Find(const char* name) {
  void* address = dlsym(g_library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "no export %s\n", name);
    std::exit(4);
  }
  return reinterpret_cast<F>(address);
}
#define EXPORT(name) Find<decltype(&::name)>(#name)

// Reads exactly n bytes from standard input; ends the host when the input ends first.
void ReadExactly(void* buffer, std::size_t n) {
  auto* at = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got = read(0, at, n);
    if (got <= 0) std::_Exit(5);
    at += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Reports a step and waits for the go-ahead. Little stack of its own (no formatted output): what
// the library's calls left below the host's frames stays there for the test to find.
void Step(const char* name, ULONG rv) {
  char line[64] = "STEP ";
  std::size_t n = 5;
  for (const char* c = name; *c != '\0' && n < 40; ++c) line[n++] = *c;
  line[n++] = ' ';
  char digits[8];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[rv & 0xF];
    rv >>= 4;
  } while (rv != 0 && count < 8);
  while (count > 0) line[n++] = digits[--count];
  line[n++] = '\n';
  if (write(1, line, n) != static_cast<ssize_t>(n)) std::_Exit(6);
  char go = 0;
  ReadExactly(&go, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_library = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (g_library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  // Every export is looked up first: no lookup runs between a step and the test's reading.
  const auto enum_dev = EXPORT(SKF_EnumDev);
  const auto connect_dev = EXPORT(SKF_ConnectDev);
  const auto open_application = EXPORT(SKF_OpenApplication);
  const auto verify_pin = EXPORT(SKF_VerifyPIN);
  const auto set_symm_key = EXPORT(SKF_SetSymmKey);
  const auto encrypt_init = EXPORT(SKF_EncryptInit);
  const auto encrypt = EXPORT(SKF_Encrypt);
  const auto close_handle = EXPORT(SKF_CloseHandle);
  const auto get_pin_info = EXPORT(SKF_GetPINInfo);
  const auto close_application = EXPORT(SKF_CloseApplication);
  const auto disconnect_dev = EXPORT(SKF_DisConnectDev);

  char names[1024] = {};
  ULONG size = sizeof names;
  ULONG rv = enum_dev(TRUE, names, &size);
  DEVHANDLE device = nullptr;
  if (rv == SAR_OK) rv = connect_dev(names, &device);
  Step("connect", rv);

  HAPPLICATION app = nullptr;
  char app_name[] = "DEFAULT_APP";
  Step("open-application", open_application(device, app_name, &app));

  // The PIN: its length (one byte), then its characters.
  unsigned char pin_length = 0;
  ReadExactly(&pin_length, 1);
  char pin[32] = {};
  ReadExactly(pin, pin_length < sizeof pin ? pin_length : sizeof pin - 1);
  ULONG retries = 0;
  rv = verify_pin(app, USER_TYPE, pin, &retries);
  explicit_bzero(pin, sizeof pin);
  Step("verify-pin", rv);

  BYTE key[16];
  ReadExactly(key, sizeof key);
  HANDLE session_key = nullptr;
  rv = set_symm_key(device, key, SGD_SM4_ECB, &session_key);
  explicit_bzero(key, sizeof key);
  Step("set-session-key", rv);

  BLOCKCIPHERPARAM param = {};
  BYTE plain[32] = {};
  BYTE cipher[32] = {};
  ULONG cipher_length = sizeof cipher;
  rv = encrypt_init(session_key, param);
  if (rv == SAR_OK) rv = encrypt(session_key, plain, sizeof plain, cipher, &cipher_length);
  Step("encrypt", rv);

  Step("close-session-key", close_handle(session_key));
  ULONG max = 0, remaining = 0;
  BOOL is_default = FALSE;
  Step("pin-info", get_pin_info(app, USER_TYPE, &max, &remaining, &is_default));
  Step("close-application", close_application(app));
  Step("disconnect", disconnect_dev(device));
  return 0;
}
