// The trace log on Windows: "D:\QVSKF_LOG.log", written only while it exists. Each line opens the
// file, appends in text mode (the newline reaches the disk as CR LF) and closes it again, so
// that creating or deleting the file switches tracing on or off while a host runs.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

constexpr char kLogPath[] = "D:\\QVSKF_LOG.log";

}  // namespace

bool LogFileExists() {
  const DWORD attributes = GetFileAttributesA(kLogPath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void AppendLogLine(std::string_view text) {
  // OPEN_EXISTING: the library never creates the file, even when it is deleted between the
  // existence test and this open. Append-only access puts every write at the end, however many
  // processes trace at once; the sharing lets others trace too and lets the file be deleted.
  const HANDLE file = CreateFileA(kLogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // The runtime's text mode turns each "\n" into CR LF, as an "at" stream does.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_APPEND | _O_TEXT);
  if (fd == -1) {
    CloseHandle(file);
    return;
  }
  std::FILE* stream = _fdopen(fd, "at");
  if (stream == nullptr) {
    _close(fd);  // closes the handle as well
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fclose(stream);  // closes the descriptor and the handle
}

void WriteStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qvskf::platform
