// key_server.cpp - the socket side of a virtual key.
#include "server/key_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/key_directory.h"
#include "server/key_lock.h"
#include "server/wire.h"

namespace vkey::server {
namespace {

using Clock = std::chrono::steady_clock;

// A request that has begun must arrive whole within this time; a host that stalls mid-request is
// disconnected so that the key does not stay held by it forever.
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr int kListenBacklog = 4;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool ReadFull(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, out + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FillSocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool PeerIsOwnUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == geteuid();
}

KeyServer::~KeyServer() {
  Disconnect();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool KeyServer::Plug(const std::string& directory, const std::string& name, std::string* error) {
  const std::string base = directory + "/" + name;
  lock_fd_ = ClaimKeyName(directory, name, error);
  if (lock_fd_ < 0) return false;
  socket_path_ = base + kSocketSuffix;
  const std::string temporary = socket_path_ + kTemporarySuffix;
  sockaddr_un address{};
  if (!FillSocketAddress(temporary, address)) {
    *error = "the socket path " + temporary + " is too long";
    return false;
  }
  // What is left of an earlier run that was killed (we hold the name's lock, so no key uses them).
  for (const std::string& stale : {socket_path_, temporary}) {
    struct stat st {};
    if (lstat(stale.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *error = stale + " exists and is not a socket; not touching it";
        return false;
      }
      unlink(stale.c_str());
    }
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(temporary.c_str(), 0600) != 0 || listen(listen_fd_, kListenBacklog) != 0) {
    *error = "cannot create the socket " + temporary + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // The key appears under its real name only once it is listening: plugging in is one rename.
  if (rename(temporary.c_str(), socket_path_.c_str()) != 0) {
    *error = "cannot plug in " + socket_path_ + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void KeyServer::Accept() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Only hosts of this key's own user are served: another user's process is closed on without a
  // greeting, whatever it could reach.
  if (!PeerIsOwnUser(fd)) {
    close(fd);
    return;
  }
  const auto deadline = Clock::now() + kRequestTimeout;
  if (client_fd_ >= 0) {
    // Held by another host: the second open of a real key fails the same way.
    const std::uint8_t busy = kBusy;
    (void)WriteFull(fd, &busy, 1, deadline);
    close(fd);
    return;
  }
  const std::uint8_t accepted = kAccepted;
  if (!WriteFull(fd, &accepted, 1, deadline)) {
    close(fd);
    return;
  }
  client_fd_ = fd;
  // A new host finds the card as after power-on: no PIN verified, nothing open, no pending answer.
  state_.Reset();
  finger_.Reset();
  session_.Reset();
  fault_armed_ = false;
  holding_ = false;
}

void KeyServer::Disconnect() {
  if (client_fd_ >= 0) close(client_fd_);
  client_fd_ = -1;
}

bool KeyServer::ServeRequest() {
  std::uint8_t cdb_length = 0;
  // Between requests the host may stay idle as long as it likes; the first byte starts the clock.
  {
    const ssize_t n = recv(client_fd_, &cdb_length, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
  }
  const auto deadline = Clock::now() + kRequestTimeout;
  WireRequest request;
  const ReadExact read = [&](std::uint8_t* out, std::size_t n) { return ReadFull(client_fd_, out, n, deadline); };
  if (!ReadWireRequest(cdb_length, read, request)) return false;
  if (holding_) return true;  // the host hears nothing more until the key goes
  if (fault_ && ApplyAnswerFault(request)) {
    if (fault_->kind() == AnswerFault::Kind::kDrop) return false;  // the connection ends, unanswered
    holding_ = true;
    return true;
  }
  // The answer is made (and every change it reports committed) before the host hears anything.
  const std::vector<std::uint8_t> answer = session_.Answer(request);
  return WriteFull(client_fd_, answer.data(), answer.size(), Clock::now() + kRequestTimeout);
}

bool KeyServer::ApplyAnswerFault(const WireRequest& request) {
  const bool card_send = request.direction == kDirectionOut && request.cdb.size() >= 2 &&
                         request.cdb[0] == kCdbCardSend[0] && request.cdb[1] == kCdbCardSend[1];
  const bool card_receive = request.direction == kDirectionIn && request.cdb.size() >= 2 &&
                            request.cdb[0] == kCdbCardReceive[0] && request.cdb[1] == kCdbCardReceive[1];
  if (card_send) fault_armed_ = fault_->Matches(request.data_out);
  if (!card_receive || !fault_armed_) return false;
  fault_armed_ = false;
  return true;
}

int KeyServer::Run(int stop_fd) {
  int result = 0;
  for (;;) {
    pollfd fds[3] = {{stop_fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    const nfds_t count = client_fd_ >= 0 ? 3 : 2;
    const int ready = poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = 1;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      result = 1;
      break;
    }
    if (count == 3 && fds[2].revents != 0) {
      if (!ServeRequest()) Disconnect();
    }
    if ((fds[1].revents & POLLIN) != 0) Accept();
  }
  // Pulled out: the socket goes first, so no host finds a key that no longer answers.
  unlink(socket_path_.c_str());
  Disconnect();
  return result;
}

}  // namespace vkey::server
