// The TCP path to a virtual key on POSIX: the .tcp file read and checked, the connection made
// within bounded waits, the key made to prove it knows the secret (which never crosses the wire)
// and the host's proof sent back.
#include "platform/posix/devices/vkey_tcp_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/posix/system/private_file_posix.h"
#include "platform/vkey_proof.h"
#include "platform/vkey_wire.h"

namespace qvskf::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Fills key with the key the setting names, read through one descriptor that was checked: a
// regular file owned by this user, not a link, with no access for group or others (the secret is
// in it). The secret goes from the file's text straight into the caller's key.
bool ReadTcpKey(vkey_wire::TcpKey& key) {
  const std::optional<std::string> file = GetSetting(vkey_wire::kTcpSetting);
  if (!file || file->empty()) return false;
  char text[vkey_wire::kMaxTcpFileSize + 1];
  std::size_t n = 0;
  const bool readable = ReadPrivateFile(file->c_str(), text, sizeof text, n).check == PrivateFileCheck::kOk;
  const bool parsed = readable && n > 0 && n <= vkey_wire::kMaxTcpFileSize &&
                      vkey_wire::ParseTcpKeyFile(std::string_view(text, n), key);
  explicit_bzero(text, sizeof text);  // the secret's hex digits; a plain memset may be dropped
  return parsed;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t n = recv(fd, out + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;  // 0: the other end closed
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Fresh random bytes from the kernel.
bool RandomBytes(std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connect(int fd, const vkey_wire::TcpKey& key, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(key.port);
  std::memcpy(&address.sin_addr, key.address.data(), key.address.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return WaitFor(fd, POLLOUT, deadline) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

std::optional<std::string> TcpKeyListing() {
  vkey_wire::TcpKey key;  // wiped when it goes
  if (!ReadTcpKey(key)) return std::nullopt;
  return vkey_wire::TcpKeyPath(key);
}

DeviceHandle OpenTcpKey(const char* path) {
  vkey_wire::TcpKey key;  // the secret's one copy, wiped when it goes
  if (!ReadTcpKey(key) || vkey_wire::TcpKeyPath(key) != path) return kNoDevice;
  // The nonce first: once connected, the key gives the host little time for its proof.
  std::array<std::uint8_t, vkey_wire::kNonceSize> nonce{};
  if (!RandomBytes(nonce.data(), nonce.size())) return kNoDevice;
  const auto deadline = Clock::now() + std::chrono::milliseconds(vkey_wire::kGreetingTimeoutMs);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = fd >= 0 && Connect(fd, key, deadline);
  if (ok) {
    // Each request is a short write answered by a short read: no waiting to fill a segment.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const vkey_wire::HandshakeStream stream{
        [&](std::span<const std::uint8_t> bytes) { return SendAll(fd, bytes.data(), bytes.size(), deadline); },
        [&](std::span<std::uint8_t> bytes) { return ReceiveAll(fd, bytes.data(), bytes.size(), deadline); }};
    ok = vkey_wire::HostHandshake(key, nonce, stream);
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    return kNoDevice;
  }
  return fd;
}

}  // namespace qvskf::platform
