// The wait for a change of the attached keys, on POSIX: one inotify descriptor for the life of the
// process, watching the virtual-key directory (a key plugs in by renaming its socket into place and
// pulls out by unlinking it; a killed key's lock file is closed by the kernel) and /dev (where the
// SCSI generic node of a hardware key comes and goes), and one eventfd that a cancel writes, so
// that a cancelled wait ends at once instead of at the end of its pass.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/devices/vkey_directory.h"

namespace qvskf::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kDevEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr char kDevDirectory[] = "/dev";

// Created on first use and never closed: a wait on another thread may be polling the descriptors
// while the process ends.
struct Watch {
  std::mutex lock;  // guards the descriptors' creation and the directory watch
  int inotify = -1;
  int wake = -1;
  int directory_watch = -1;
  dev_t directory_device = 0;
  ino_t directory_inode = 0;
  bool dev_watched = false;
  std::atomic<std::uint64_t> wakes{0};
};

Watch& TheWatch() {
  static Watch* const watch = new Watch;
  return *watch;
}

// What WakeKeyChangeWaits had counted when this thread last entered a wait: a wake that came
// after that (between the caller's last look at its own state and this call) ends the wait at once.
thread_local std::uint64_t t_wakes_seen = 0;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The descriptors, made if need be, with the directory watch on the directory the settings name
// now (moved there when the directory was replaced or the setting changed). -1 for what could not
// be made; a wait then has the other (or only its time-out).
void Prepare(Watch& watch, int& inotify, int& wake) {
  std::lock_guard<std::mutex> guard(watch.lock);
  if (watch.wake < 0) watch.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch.inotify < 0) watch.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch.inotify >= 0) {
    if (!watch.dev_watched) watch.dev_watched = inotify_add_watch(watch.inotify, kDevDirectory, kDevEvents) >= 0;
    const std::optional<posix::KeyDirectory> dir = posix::KeyDirectory::Open();
    struct stat st {};
    const std::string path = dir ? dir->DescriptorPath() : std::string();
    const bool exists = dir && stat(path.c_str(), &st) == 0;
    const bool same = exists && watch.directory_watch >= 0 && st.st_dev == watch.directory_device &&
                      st.st_ino == watch.directory_inode;
    if (!same) {
      if (watch.directory_watch >= 0) inotify_rm_watch(watch.inotify, watch.directory_watch);
      watch.directory_watch = exists ? inotify_add_watch(watch.inotify, path.c_str(), kDirectoryEvents) : -1;
      watch.directory_device = exists ? st.st_dev : 0;
      watch.directory_inode = exists ? st.st_ino : 0;
    }
  }
  inotify = watch.inotify;
  wake = watch.wake;
}

// Reads whatever is queued on a non-blocking descriptor. A directory watch that went (the
// directory was removed or moved) is noticed by the next Prepare, which compares identities.
void Drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void WaitForKeyChange(std::uint32_t max_ms) {
  Watch& watch = TheWatch();
  const std::uint64_t seen = t_wakes_seen;
  const std::uint64_t now = watch.wakes.load();
  t_wakes_seen = now;
  if (now != seen) return;  // woken before it started
  int inotify = -1;
  int wake = -1;
  Prepare(watch, inotify, wake);
  const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {inotify, POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready == 0) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      Drain(inotify);
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (watch.wakes.load() != seen) return;
      // A wake this wait had already seen (it came before the wait started): used up here. A cancel
      // that lands between the look above and the drain has counted itself first, so the second look
      // still ends the wait even though its write was drained.
      Drain(wake);
      if (watch.wakes.load() != seen) return;
      continue;
    }
    return;  // an error on a descriptor: the caller enumerates again
  }
}

void WakeKeyChangeWaits() {
  Watch& watch = TheWatch();
  watch.wakes.fetch_add(1);
  int wake = -1;
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    if (watch.wake < 0) watch.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake = watch.wake;
  }
  if (wake >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
}

}  // namespace qvskf::platform
