// usb_control.cpp - the USB key's control socket, both ends.
#include "usb/usb_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/key_server.h"

namespace vkey::usb {
namespace {

constexpr std::size_t kMaxLine = 256;
// A command and its answer are one short line each; plugging in may take the kernel a while.
constexpr int kClientTimeoutMs = 30000;
constexpr int kServerTimeoutMs = 5000;

bool Address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One line (without its newline), read within timeout_ms.
bool ReadLine(int fd, int timeout_ms, std::string* line) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() == kMaxLine) return false;
    line->push_back(c);
  }
}

bool SendLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

}  // namespace

UsbControl::~UsbControl() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

bool UsbControl::Open(const std::string& directory, const std::string& name, std::string* error) {
  path_ = directory + "/" + name + kUsbControlSuffix;
  sockaddr_un address{};
  if (!Address(path_, address)) {
    *error = "the socket path " + path_ + " is too long";
    return false;
  }
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path_ + " exists and is not a socket; not touching it";
      return false;
    }
    unlink(path_.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path_.c_str(), 0600) != 0 || listen(listen_fd_, 4) != 0) {
    *error = "cannot create the socket " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void UsbControl::ServeOne(const std::function<std::string(const std::string&)>& handle) {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string command;
  if (server::PeerIsOwnUser(fd) && ReadLine(fd, kServerTimeoutMs, &command)) (void)SendLine(fd, handle(command));
  close(fd);
}

bool SendUsbCommand(const std::string& directory, const std::string& name, const std::string& command,
                    std::string* reply, std::string* error) {
  const std::string path = directory + "/" + name + kUsbControlSuffix;
  sockaddr_un address{};
  if (!Address(path, address)) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "no USB key named " + name + " is running (" + path + ": " + std::strerror(errno) + ")";
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = false;
  if (!server::PeerIsOwnUser(fd)) {
    *error = path + " is served by another user's process; not using it";
  } else if (!SendLine(fd, command) || !ReadLine(fd, kClientTimeoutMs, reply)) {
    *error = "the USB key " + name + " did not answer";
  } else {
    ok = true;
  }
  close(fd);
  return ok;
}

}  // namespace vkey::usb
