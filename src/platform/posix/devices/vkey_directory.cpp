#include "platform/posix/devices/vkey_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace qvskf::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kVkeyDirSetting[] = "QVSKF_VKEY_DIR";
constexpr char kSocketSuffix[] = ".sock";
constexpr char kLockSuffix[] = ".lock";
constexpr std::uint8_t kAccepted = 0x01;
// How long the key has to greet a new connection.
constexpr std::chrono::seconds kGreetingTimeout{5};

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The one byte a key sends on connecting, within the bound.
bool ReceiveGreeting(int fd, std::uint8_t* greeting) {
  const auto deadline = Clock::now() + kGreetingTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, greeting, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n == 1;
  }
}

}  // namespace

std::optional<KeyDirectory> KeyDirectory::Open() {
  std::string dir;
  if (std::optional<std::string> setting = GetSetting(kVkeyDirSetting)) {
    dir = *setting;
  } else if (std::optional<std::string> runtime = GetSetting("XDG_RUNTIME_DIR");
             runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = *runtime + "/qvskf";
  } else {
    dir = "/tmp/qvskf-" + std::to_string(geteuid());
  }
  return OpenPath(dir);
}

std::optional<KeyDirectory> KeyDirectory::OpenPath(const std::string& path) {
  std::string dir = path;
  if (dir.empty() || dir[0] != '/') return std::nullopt;  // a malformed setting finds no keys
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // O_NOFOLLOW refuses a link as the last component; the checks below are made on what was opened.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return std::nullopt;
  }
  return KeyDirectory(fd, std::move(dir));
}

KeyDirectory::KeyDirectory(KeyDirectory&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

KeyDirectory& KeyDirectory::operator=(KeyDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

KeyDirectory::~KeyDirectory() {
  if (fd_ >= 0) close(fd_);
}

// The kernel resolves /proc/self/fd/N to the directory the descriptor holds, not to whatever its
// path names now; a socket is reached through it because connect() has no *at() form.
std::string KeyDirectory::DescriptorPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::vector<std::string> KeyDirectory::RunningKeys() const {
  std::vector<std::string> names;
  // A descriptor of its own for the listing: closedir() closes it.
  const int list_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return names;
  DIR* d = fdopendir(list_fd);
  if (d == nullptr) {
    close(list_fd);
    return names;
  }
  while (const dirent* entry = readdir(d)) {
    std::string name(entry->d_name);
    if (IsRunningKey(name)) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool KeyDirectory::IsRunningKey(const std::string& file_name) const {
  if (!EndsWith(file_name, kSocketSuffix) || file_name.size() == std::strlen(kSocketSuffix) || file_name[0] == '.' ||
      file_name.find('/') != std::string::npos) {
    return false;
  }
  struct stat st {};
  if (fstatat(fd_, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != geteuid()) {
    return false;
  }
  // A key process holds a write lock on NAME.lock while it runs.
  const std::string lock_name = file_name.substr(0, file_name.size() - std::strlen(kSocketSuffix)) + kLockSuffix;
  const int lock_fd = openat(fd_, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (lock_fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  const bool locked = fcntl(lock_fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(lock_fd);
  return locked;
}

int KeyDirectory::Connect(const std::string& file_name) const {
  if (!IsRunningKey(file_name)) return -1;
  const std::string path = DescriptorPath() + "/" + file_name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  std::uint8_t greeting = 0;
  // The peer is checked before its greeting is believed: a key of another user is not used, even
  // when its socket sits in this user's directory.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !PeerRunsAs(fd, geteuid()) ||
      !ReceiveGreeting(fd, &greeting) || greeting != kAccepted) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerRunsAs(int fd, uid_t uid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == uid;
}

}  // namespace qvskf::platform::posix
