// Device half of the POSIX platform: virtual keys over Unix sockets, and SCSI generic devices of
// the key's vendor and product through SG_IO.
//
// Virtual keys. Each running key is a socket NAME.sock in the virtual-key directory
// (QVSKF_VKEY_DIR, else $XDG_RUNTIME_DIR/qvskf, else /tmp/qvskf-<uid>), listed only while its
// NAME.lock is write-locked by the key process (a key that was killed leaves its socket behind
// but not the lock). A directory that is a link, not the user's, or open to group or others is
// ignored: nothing in it is listed or opened. The key path is the socket's full path. The
// directory is checked by descriptor and a key is used only when it runs as this user
// (vkey_directory.h).
//
// The wire is the pass-through itself: u8 CDB length, CDB, u8 direction, u32 big-endian length
// (data-out size, or data-in room), data-out; answered by u8 status (0 good), u32 big-endian bytes
// transferred and, for data-in, those bytes. On connecting the key sends 0x01 (accepted) or 0x00
// (held by another host). Every wait is bounded; a key that goes away is a failed request.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/devices/scsi_generic_posix.h"
#include "platform/posix/devices/vkey_tcp_posix.h"
#include "platform/vkey_wire.h"
#include "platform/posix/devices/vkey_directory.h"

namespace qvskf::platform {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Handles -------------------------------------------------------------------------------------

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Drops what a send or receive of n bytes covered from the front of the vectors.
void Consume(iovec*& iov, int& count, std::size_t n) {
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
}

enum class Sent : std::uint8_t { kAll, kFailed, kNotSocket };

// Sends the vectors whole. The send is tried first: the socket waits only when its buffer is full.
Sent SendVectors(int fd, iovec* iov, int count, Clock::time_point deadline) {
  Consume(iov, count, 0);
  bool first = true;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a key that went away must fail the request, not kill the caller with SIGPIPE.
    // One vector left goes by the plainer send, which the kernel takes a little faster.
    const ssize_t n = count == 1 ? send(fd, iov->iov_base, iov->iov_len, MSG_NOSIGNAL)
                                 : sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n > 0) {
      Consume(iov, count, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == ENOTSOCK && first) {
      return Sent::kNotSocket;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return Sent::kFailed;
    } else if (!(n < 0 && errno == EINTR)) {
      return Sent::kFailed;
    }
    first = false;
  }
  return Sent::kAll;
}

// Receives into the vectors until `need` bytes have come; returns how many came (at most the
// vectors' room), or -1. The first wait comes before the first receive: an answer is never there
// the moment its request has gone.
long ReceiveVectors(int fd, iovec* iov, int count, std::size_t need, Clock::time_point deadline) {
  std::size_t done = 0;
  bool wait = true;
  while (done < need) {
    if (wait && !WaitFor(fd, POLLIN, deadline)) return -1;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = count == 1 ? recv(fd, iov->iov_base, iov->iov_len, 0) : recvmsg(fd, &message, 0);
    if (n == 0) return -1;  // EOF: the key stopped
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      wait = errno != EINTR;
      continue;
    }
    done += static_cast<std::size_t>(n);
    Consume(iov, count, static_cast<std::size_t>(n));
    // The rest of an answer that came in pieces is usually there already: receive before waiting.
    wait = false;
  }
  return static_cast<long>(done);
}

enum class PassThrough : std::uint8_t { kDone, kFailed, kNotSocket };

// One request on a virtual key's socket: the request header and the caller's data go out in one
// send (no copy); the answer header and the data-in bytes come in one receive when they have
// arrived together, as they do from a key.
PassThrough VirtualKeyPassThrough(int fd, std::span<const std::uint8_t> cdb, DataDirection direction,
                                  std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                                  std::uint32_t* transferred) {
  // The socket's own bound on one request (vkey_wire.h): the driver time-outs are for hardware.
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(timeout_s, vkey_wire::kMaxRequestSeconds));
  std::uint8_t header[vkey_wire::kMaxRequestHeaderSize];
  const std::size_t header_size = vkey_wire::EncodeRequestHeader(cdb, direction, length, header);
  if (header_size == 0) return PassThrough::kFailed;  // no CDB, or one of more than 16 bytes
  const bool data_out = direction == DataDirection::kOut && length != 0;
  iovec request[2] = {{header, header_size}, {data_out ? buffer : nullptr, data_out ? length : 0}};
  const Sent sent = SendVectors(fd, request, 2, deadline);
  if (sent == Sent::kNotSocket) return PassThrough::kNotSocket;

  std::uint8_t answer[vkey_wire::kAnswerHeaderSize];
  const bool data_in = direction == DataDirection::kIn && length != 0;
  iovec reply[2] = {{answer, sizeof answer}, {data_in ? buffer : nullptr, data_in ? length : 0}};
  long got = sent == Sent::kAll ? ReceiveVectors(fd, reply, data_in ? 2 : 1, sizeof answer, deadline) : -1;
  std::uint32_t count = 0;
  // A bad status or more than the room (or than was sent) is a broken key, never a write past the
  // buffer; so are bytes beyond the answer.
  bool ok = got >= static_cast<long>(sizeof answer) && vkey_wire::DecodeAnswerHeader(answer, length, &count);
  if (ok) {
    const std::size_t expected = sizeof answer + (direction == DataDirection::kIn ? count : 0);
    ok = static_cast<std::size_t>(got) <= expected;
    if (ok && static_cast<std::size_t>(got) < expected) {
      const std::size_t have = static_cast<std::size_t>(got) - sizeof answer;
      iovec rest{buffer + have, count - have};
      ok = ReceiveVectors(fd, &rest, 1, rest.iov_len, deadline) == static_cast<long>(count - have);
    }
  }
  if (!ok) {
    // The stream may stand mid-answer: end it, so that no later request reads a stale reply.
    shutdown(fd, SHUT_RDWR);
    return PassThrough::kFailed;
  }
  *transferred = count;
  return PassThrough::kDone;
}

enum class Pair : std::uint8_t { kDone, kOutFailed, kInFailed, kNotSocket };

// A card command and the fetch of its answer on a virtual key's socket, both requests in one send:
// the key reads the fetch as soon as it has answered the command, with no round trip to the host
// in between (where host and key run on different CPUs, each such round trip wakes a sleeping
// thread on the other). The two answers come in as few receives as they arrive in.
Pair VirtualKeyPair(int fd, const DataOutRequest& out, const DataInRequest& in, std::uint32_t* transferred) {
  const auto first_deadline = Clock::now() + std::chrono::seconds(std::min(out.timeout_s, vkey_wire::kMaxRequestSeconds));
  const auto second_deadline = first_deadline + std::chrono::seconds(std::min(in.timeout_s, vkey_wire::kMaxRequestSeconds));
  std::uint8_t out_header[vkey_wire::kMaxRequestHeaderSize];
  std::uint8_t in_header[vkey_wire::kMaxRequestHeaderSize];
  const std::size_t out_size = vkey_wire::EncodeRequestHeader(out.cdb, DataDirection::kOut, out.length, out_header);
  const std::size_t in_size = vkey_wire::EncodeRequestHeader(in.cdb, DataDirection::kIn, in.room, in_header);
  if (out_size == 0 || in_size == 0) return Pair::kOutFailed;  // ScsiPassThroughPair sends no such CDB here
  iovec request[3] = {{out_header, out_size},
                      {const_cast<std::uint8_t*>(out.data), out.length},
                      {in_header, in_size}};
  const Sent sent = SendVectors(fd, request, 3, first_deadline);
  if (sent == Sent::kNotSocket) return Pair::kNotSocket;

  Pair result = sent == Sent::kAll ? Pair::kDone : Pair::kOutFailed;
  std::uint8_t first[vkey_wire::kAnswerHeaderSize];
  std::uint8_t second[vkey_wire::kAnswerHeaderSize];
  iovec reply[3] = {{first, sizeof first}, {second, sizeof second}, {in.buffer, in.room}};
  long got = result == Pair::kDone ? ReceiveVectors(fd, reply, in.room != 0 ? 3 : 2, sizeof first, first_deadline) : -1;
  std::uint32_t count = 0;
  // The command's answer: a good status for no more than was sent.
  if (got < static_cast<long>(sizeof first) || !vkey_wire::DecodeAnswerHeader(first, out.length, &count)) {
    result = Pair::kOutFailed;
  }
  std::size_t have = result == Pair::kDone ? static_cast<std::size_t>(got) - sizeof first : 0;  // of the second
  if (result == Pair::kDone && have < sizeof second) {
    iovec rest[2] = {{second + have, sizeof second - have}, {in.buffer, in.room}};
    const long more = ReceiveVectors(fd, rest, in.room != 0 ? 2 : 1, sizeof second - have, second_deadline);
    if (more < 0) result = Pair::kInFailed;
    have += more < 0 ? 0 : static_cast<std::size_t>(more);
  }
  // The fetch's answer: as for a single request, never more than the room, nothing beyond it.
  if (result == Pair::kDone && !vkey_wire::DecodeAnswerHeader(second, in.room, &count)) result = Pair::kInFailed;
  if (result == Pair::kDone) {
    const std::size_t data = have - sizeof second;
    if (data > count) {
      result = Pair::kInFailed;
    } else if (data < count) {
      iovec rest{in.buffer + data, count - data};
      if (ReceiveVectors(fd, &rest, 1, rest.iov_len, second_deadline) != static_cast<long>(count - data)) {
        result = Pair::kInFailed;
      }
    }
  }
  if (result != Pair::kDone) {
    // The stream may stand mid-answer: end it, so that no later request reads a stale reply.
    shutdown(fd, SHUT_RDWR);
    return result;
  }
  *transferred = count;
  return Pair::kDone;
}

}  // namespace

std::vector<std::string> EnumerateKeyPaths(std::size_t max_paths) {
  std::vector<std::string> paths;
  if (const std::optional<posix::KeyDirectory> dir = posix::KeyDirectory::Open()) {
    for (const std::string& name : dir->RunningKeys()) {
      if (paths.size() >= max_paths) break;
      paths.push_back(dir->path() + "/" + name);
    }
  }
  if (std::optional<std::string> tcp = TcpKeyListing(); tcp && paths.size() < max_paths) paths.push_back(*tcp);
  for (const std::string& path : posix::ScsiGenericKeyPaths(posix::kSysfsScsiGenericDir)) {
    if (paths.size() >= max_paths) break;
    paths.push_back(path);
  }
  return paths;
}

DeviceHandle OpenDevice(const char* path, OpenFailure* failure) {
  if (failure != nullptr) *failure = OpenFailure::kUnavailable;
  if (path == nullptr) return kNoDevice;
  if (vkey_wire::IsTcpKeyPath(path)) return OpenTcpKey(path);
  const std::string text(path);
  // Only what enumeration can list is opened: a running virtual key in the checked directory, or
  // a SCSI generic device of the key. Any other path is refused.
  if (const std::optional<posix::KeyDirectory> dir = posix::KeyDirectory::Open();
      dir && text.size() > dir->path().size() + 1 && text.compare(0, dir->path().size() + 1, dir->path() + "/") == 0) {
    const int fd = dir->Connect(text.substr(dir->path().size() + 1));
    return fd < 0 ? kNoDevice : fd;
  }
  if (const std::vector<std::string> keys = posix::ScsiGenericKeyPaths(posix::kSysfsScsiGenericDir);
      std::find(keys.begin(), keys.end(), text) != keys.end()) {
    // O_EXCL on a SCSI generic device: a second open of a held key fails (EBUSY).
    //
    // Read-write, always: the kernel's SCSI command filter lets a user without CAP_SYS_RAWIO send
    // vendor opcodes (FE, FC, FD) only on a node opened for writing. A read-only open of /dev/sgN,
    // or any open of /dev/srN, succeeds but then gets EPERM on every request to the card. A user
    // who may not open the node read-write (EACCES, EPERM) is told so, not that the key is held.
    const int fd = open(path, O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && failure != nullptr && (errno == EACCES || errno == EPERM)) *failure = OpenFailure::kNoAccess;
    return fd < 0 ? kNoDevice : fd;
  }
  return kNoDevice;
}

void CloseDevice(DeviceHandle handle) {
  if (handle >= 0) close(handle);
}

bool ScsiPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                     std::uint32_t* transferred) {
  if (handle < 0 || transferred == nullptr || (buffer == nullptr && length != 0)) return false;
  // A virtual key's socket is tried first: a SCSI generic device refuses the send (ENOTSOCK)
  // before anything happens, which saves testing the handle's kind on every request.
  switch (VirtualKeyPassThrough(handle, cdb, direction, buffer, length, timeout_s, transferred)) {
    case PassThrough::kDone:
      return true;
    case PassThrough::kFailed:
      return false;
    case PassThrough::kNotSocket:
      break;
  }
  // A real key: every request is bounded (QVSKF_SCSI_TIMEOUT, read on each request).
  const std::optional<std::uint32_t> bound_s = posix::RequestBoundSeconds(GetSetting("QVSKF_SCSI_TIMEOUT"));
  if (!bound_s) return false;
  return posix::ScsiGenericPassThrough(handle, cdb, direction, buffer, length, timeout_s, *bound_s, transferred,
                                       posix::SgIoIoctl);
}

PairResult ScsiPassThroughPair(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                               std::uint32_t* transferred) {
  if (handle < 0 || transferred == nullptr || (out.data == nullptr && out.length != 0) ||
      (in.buffer == nullptr && in.room != 0)) {
    return PairResult::kOutFailed;
  }
  // A fetch that cannot be encoded fails after the command, as two requests would.
  if (in.cdb.empty() || in.cdb.size() > vkey_wire::kMaxCdbLength) return ScsiPassThroughInTurn(handle, out, in, transferred);
  switch (VirtualKeyPair(handle, out, in, transferred)) {
    case Pair::kDone:
      return PairResult::kDone;
    case Pair::kOutFailed:
      return PairResult::kOutFailed;
    case Pair::kInFailed:
      return PairResult::kInFailed;
    case Pair::kNotSocket:
      break;
  }
  return ScsiPassThroughInTurn(handle, out, in, transferred);
}

}  // namespace qvskf::platform
