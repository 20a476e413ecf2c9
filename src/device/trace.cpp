#include "device/trace.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qvskf {

namespace {

// Formats into a string of whatever length the text needs: no fixed buffer to run past.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

std::string LinePrefix() {
  const platform::LocalTime now = platform::CurrentLocalTime();
  return Format("%.2d/%.2d %.2d:%.2d:%.2d pid=%d,tid=%d, ", now.day, now.month, now.hour, now.minute,
                now.second, static_cast<int>(platform::CurrentProcessId()),
                static_cast<int>(platform::CurrentThreadId()));
}

// The console lines (progress lines and error tips) reach the host's standard streams only when
// the deployment asks for them with QVSKF_CONSOLE: "stdout" or "stderr", exactly. Unset, empty or
// any other value keeps them off, so that a host's own output (a signature written to standard
// output, say) never has the library's lines mixed into it. Read on every line, as the log file
// is, so that a host can switch them at any moment.
constexpr char kConsoleSetting[] = "QVSKF_CONSOLE";

enum class Console : std::uint8_t { kOff, kStandardOutput, kStandardError };

Console ConsoleTarget() {
  const std::optional<std::string> setting = platform::GetSetting(kConsoleSetting);
  if (!setting) return Console::kOff;
  if (*setting == "stdout") return Console::kStandardOutput;
  if (*setting == "stderr") return Console::kStandardError;
  return Console::kOff;
}

void WriteConsole(Console target, std::string_view text) {
  if (target == Console::kStandardOutput) platform::WriteStandardOutput(text);
  if (target == Console::kStandardError) platform::WriteStandardError(text);
}

// Whether the log file was there when the export now running on this thread started (-1: no
// export is running, every line tests the file itself).
thread_local int t_export_tracing = -1;

bool Tracing() { return t_export_tracing >= 0 ? t_export_tracing != 0 : platform::LogFileExists(); }

void AppendLine(const std::string& message) {
  std::string line = LinePrefix();
  line += message;
  line += '\n';
  platform::AppendLogLine(line);
}

}  // namespace

void WriteLogLine(const char* format, ...) {
  const std::uint32_t saved = platform::SaveLastError();
  if (Tracing()) {
    va_list args;
    va_start(args, format);
    const std::string message = FormatV(format, args);
    va_end(args);
    AppendLine(message);
  }
  platform::RestoreLastError(saved);
}

void HexDumpLog(const char* label, const std::uint8_t* bytes, std::size_t length,
                std::span<const DumpMask> masks) {
  const std::uint32_t saved = platform::SaveLastError();
  if (Tracing()) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string message(label);
    message += ": ";
    const std::size_t hex_start = message.size();
    message.resize(hex_start + 2 * length);
    for (std::size_t i = 0; i < length; ++i) {
      message[hex_start + 2 * i] = kDigits[bytes[i] >> 4];
      message[hex_start + 2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    for (const DumpMask& mask : masks) {
      for (std::size_t i = mask.offset; i < mask.offset + mask.length && i < length; ++i) {
        message[hex_start + 2 * i] = '0';
        message[hex_start + 2 * i + 1] = '0';
      }
    }
    AppendLine(message);
  }
  platform::RestoreLastError(saved);
}

void Progress(int line, const char* operation, const char* format, ...) {
  const std::uint32_t saved = platform::SaveLastError();
  const Console target = ConsoleTarget();
  if (target != Console::kOff) {
    va_list args;
    va_start(args, format);
    std::string text = Format("[LOGD]:%4d:<%s>", line, operation);
    text += FormatV(format, args);
    va_end(args);
    WriteConsole(target, text);
  }
  platform::RestoreLastError(saved);
}

void ErrorTip(const char* name, int line, ULONG code) {
  WriteLogLine("<%s>:%4d:%08X", name, line, static_cast<unsigned>(code));
  const std::uint32_t saved = platform::SaveLastError();
  const Console target = ConsoleTarget();
  if (target != Console::kOff) {
    WriteConsole(target, Format("===[Error Tips]:<%s>:  %4d:  %08X===\n", name, line, static_cast<unsigned>(code)));
  }
  platform::RestoreLastError(saved);
}

void StartBanner(const char* name) { WriteLogLine("*********** %s Start!************", name); }

void EndBanner(const char* name) { WriteLogLine("*********** %s End!************", name); }

ExportTrace::ExportTrace(const char* name) : name_(name), outer_(t_export_tracing) {
  const std::uint32_t saved = platform::SaveLastError();
  t_export_tracing = platform::LogFileExists() ? 1 : 0;
  platform::RestoreLastError(saved);
  StartBanner(name_);
}

ExportTrace::~ExportTrace() { t_export_tracing = outer_; }

ULONG ExportTrace::Ok() const {
  EndBanner(name_);
  return SAR_OK;
}

ULONG ExportTrace::Fail(ULONG code, int line) const {
  ErrorTip(name_, line, code);
  return code;
}

}  // namespace qvskf
