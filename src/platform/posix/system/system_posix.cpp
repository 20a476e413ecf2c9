// System half of the POSIX platform: time, ids, last error, sleep, settings, the trace log file and
// the device mutex.
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace qvskf::platform {

namespace {

// A process that runs with AT_SECURE (started setuid or setgid, or with file capabilities) got
// its environment from a less privileged user: it takes no setting from it (secure_getenv) and
// traces nothing, so that the invoking user cannot make it append to a file of their choosing.
bool RunsWithAtSecure() { return getauxval(AT_SECURE) != 0; }

// The log path: QVSKF_LOG_FILE, else $HOME/QVSKF_LOG.log; none in a process with AT_SECURE. Read
// on every call so that a host can switch tracing on and off at any moment.
std::string LogPath() {
  if (RunsWithAtSecure()) return {};
  if (const char* path = secure_getenv("QVSKF_LOG_FILE"); path != nullptr && path[0] != '\0') {
    return path;
  }
  const char* home = secure_getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/QVSKF_LOG.log";
}

// A log file is used only when it is a regular file owned by this user; links are not followed.
bool IsUsableLogFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

bool LogFileExists() {
  const std::string path = LogPath();
  if (path.empty()) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return IsUsableLogFile(st);
}

void AppendLogLine(std::string_view text) {
  const std::string path = LogPath();
  if (path.empty()) return;
  // O_NOFOLLOW refuses a link; no O_CREAT: the library never creates the file. O_NONBLOCK: a
  // FIFO put at the path fails the open (no reader) instead of holding the host; what was opened
  // is then checked by its descriptor before anything is written.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && IsUsableLogFile(st)) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  close(fd);
}

void WriteStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> GetSetting(const char* name) {
  // Unset, as far as the library is concerned, in a process with AT_SECURE.
  const char* value = secure_getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SleepMilliseconds(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

LocalTime CurrentLocalTime() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return LocalTime{local.tm_mday, local.tm_mon + 1, local.tm_hour, local.tm_min, local.tm_sec};
}

std::uint32_t SaveLastError() { return static_cast<std::uint32_t>(errno); }

void RestoreLastError(std::uint32_t value) { errno = static_cast<int>(value); }

// A Windows-style mutex: owned by one thread, recursive for that thread, with a timed wait.
class DeviceMutex {
 public:
  MutexWait Lock(std::uint32_t timeout_ms) {
    const pthread_t self = pthread_self();
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ > 0 && pthread_equal(owner_, self)) {
      ++count_;
      return MutexWait::kAcquired;
    }
    auto free = [this] { return count_ == 0; };
    if (timeout_ms == kWaitInfinite) {
      released_.wait(lock, free);
    } else if (!released_.wait_for(lock, std::chrono::milliseconds(timeout_ms), free)) {
      return MutexWait::kTimeout;
    }
    owner_ = self;
    count_ = 1;
    return MutexWait::kAcquired;
  }

  bool Unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0 || !pthread_equal(owner_, pthread_self())) return false;
    if (--count_ == 0) released_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  pthread_t owner_{};
  std::uint32_t count_ = 0;
};

DeviceMutex* CreateDeviceMutex() { return new (std::nothrow) DeviceMutex(); }

void DestroyDeviceMutex(DeviceMutex* mutex) { delete mutex; }

MutexWait LockDeviceMutex(DeviceMutex* mutex, std::uint32_t timeout_ms) {
  if (mutex == nullptr) return MutexWait::kFailed;
  return mutex->Lock(timeout_ms);
}

bool UnlockDeviceMutex(DeviceMutex* mutex) { return mutex != nullptr && mutex->Unlock(); }

}  // namespace qvskf::platform
