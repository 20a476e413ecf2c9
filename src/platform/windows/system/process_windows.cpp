// Process services on Windows: sleeping, process and thread ids, local time, the thread's last
// error and the deployment settings.
#include <windows.h>

#include "platform/platform.h"

namespace qvskf::platform {

void SleepMilliseconds(std::uint32_t ms) { Sleep(ms); }

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

LocalTime CurrentLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wDay, now.wMonth, now.wHour, now.wMinute, now.wSecond};
}

std::uint32_t SaveLastError() { return GetLastError(); }

void RestoreLastError(std::uint32_t value) { SetLastError(value); }

// The process environment itself, so that a variable a host sets with SetEnvironmentVariable is
// seen as well as one set through the C runtime.
std::optional<std::string> GetSetting(const char* name) {
  if (name == nullptr) return std::nullopt;
  const DWORD saved = GetLastError();
  std::optional<std::string> value;
  std::string text(64, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, text.data(), static_cast<DWORD>(text.size()));
    if (n == 0) {
      // 0 is both "not set" and "set to the empty text".
      if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) value.emplace();
      break;
    }
    if (n < text.size()) {
      text.resize(n);
      value = std::move(text);
      break;
    }
    text.resize(n);  // n is the room needed, its NUL included; the value may change in between
  }
  SetLastError(saved);
  return value;
}

}  // namespace qvskf::platform
