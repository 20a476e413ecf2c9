// tcp_bridge.cpp - the loopback TCP listener of a key, its .tcp file, the proof of the secret
// that key and host give each other on each connection, and the relay of each connection whose
// host proved it to the key's Unix socket.
//
// One thread serves every connection, and never waits on one: every socket is non-blocking, each
// direction of a relay keeps what the other side has not taken yet, and the poll asks a side for
// bytes only while its last ones have gone on. A host that stops reading holds only its own
// connection (and so the key, as any host holding it does) until it is dropped.
#include "server/tcp_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "server/loopback_peer.h"

namespace vkey::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kTagSize = 20;  // HMAC-SHA1
constexpr char kKeyLabel[] = "qvskf key";
constexpr char kHostLabel[] = "qvskf host";
// A connection has this long from its accept to give its nonce and prove it knows the secret. A
// host does it in one round trip (its nonce, the key's proof, its tag: tens of microseconds on
// loopback, and one HMAC); the bound leaves room for a host thread that a loaded machine keeps
// off its CPU for a while (a few scheduler periods of tens of milliseconds each), and is short
// enough that connections which never prove anything hold a slot only briefly.
constexpr std::chrono::milliseconds kProofTimeout{500};
// At most this many connections wait for their proof; a new one then takes the place of the one
// that has waited longest, so a pile of idle connections cannot keep a host out.
constexpr std::size_t kMaxProving = 32;
// A side that takes no relayed bytes for this long ends its connection.
constexpr std::chrono::seconds kRelayStallTimeout{10};
// The key's answers a host has not taken, at most, before its connection is dropped: a host waits
// for one answer at a time (at most about 64 KiB), so only a host that piles up requests without
// reading the answers comes near it; the key itself never waits on the bridge.
constexpr std::size_t kMaxUntaken = std::size_t{1} << 20;
constexpr std::size_t kRelayChunk = 64 * 1024;
// Connections taken from the listener per round, so that a flood of them cannot starve the relays.
constexpr int kAcceptsPerRound = 64;

// A connection that has not proved the secret yet.
struct Proving {
  int fd = -1;
  // The host's nonce, until the key's proof went out; then the host's tag.
  std::array<std::uint8_t, kNonceSize> received{};
  std::size_t have = 0;
  bool key_proved = false;
  std::array<std::uint8_t, kTagSize> expected_host_tag{};
  Clock::time_point deadline;

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    OPENSSL_cleanse(received.data(), received.size());
    OPENSSL_cleanse(expected_host_tag.data(), expected_host_tag.size());
  }
};

// One direction of a relayed connection: the bytes read from one side that the other side has not
// taken yet.
struct Pipe {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
  Clock::time_point last_progress;

  bool empty() const { return sent == bytes.size(); }
  std::size_t untaken() const { return bytes.size() - sent; }
  // Reads what from has (at most one chunk) behind what is there; false when from ended.
  bool Fill(int from, Clock::time_point now) {
    if (empty()) {
      bytes.clear();
      sent = 0;
      last_progress = now;
    }
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + kRelayChunk);
    const ssize_t n = recv(from, bytes.data() + old_size, kRelayChunk, MSG_DONTWAIT);
    bytes.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    return n > 0;
  }
  // Writes to `to` what it takes now; false when it failed.
  bool Drain(int to, Clock::time_point now) {
    while (!empty()) {
      const ssize_t n = send(to, bytes.data() + sent, untaken(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      sent += static_cast<std::size_t>(n);
      last_progress = now;
    }
    return true;
  }
  bool Stalled(Clock::time_point now) const { return !empty() && now - last_progress >= kRelayStallTimeout; }
};

// A connection whose host proved the secret, joined to the key's Unix socket.
struct Relayed {
  int tcp = -1;
  int key = -1;
  Pipe to_key;
  Pipe to_tcp;
  bool key_ended = false;  // the key closed its side: what it sent goes out, then the connection ends

  // abort: the host is dropped with a reset, and what it did not take is thrown away at once
  // rather than left in the kernel for a host that does not read.
  void Close(bool abort) {
    if (abort && tcp >= 0) {
      const linger now{1, 0};
      (void)setsockopt(tcp, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (tcp >= 0) close(tcp);
    if (key >= 0) close(key);
    tcp = key = -1;
  }
};

// HMAC-SHA1(secret, label || host nonce || key nonce): the tag by which each side proves it knows
// the secret, the label telling the key's from the host's.
bool ProofTag(const std::array<std::uint8_t, kSecretSize>& secret, const char* label, const std::uint8_t* host_nonce,
              const std::uint8_t* key_nonce, std::uint8_t* tag) {
  std::vector<std::uint8_t> message(label, label + std::strlen(label));
  message.insert(message.end(), host_nonce, host_nonce + kNonceSize);
  message.insert(message.end(), key_nonce, key_nonce + kNonceSize);
  unsigned size = 0;
  const bool ok = HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), tag,
                       &size) != nullptr &&
                  size == kTagSize;
  OPENSSL_cleanse(message.data(), message.size());
  return ok;
}

// A connection to the key's socket that never waits: a key whose queue of connections is full is
// no connection (the host's open then fails, as on a key that is busy).
int ConnectToKey(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// "A.B.C.D:PORT" with A = 127.
bool ParseLoopback(const std::string& text, sockaddr_in* address, std::string* error) {
  const std::size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoul(port) > 65535) {
    *error = "--tcp takes ADDRESS:PORT (PORT 0 to 65535, 0 for any free port), not '" + text + "'";
    return false;
  }
  if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) {
    *error = "--tcp: '" + host + "' is not an IPv4 address; the key listens on a loopback address only (127.0.0.1)";
    return false;
  }
  if ((ntohl(address->sin_addr.s_addr) >> 24) != 127) {
    *error = "--tcp: " + host + " is not a loopback address; the key listens on 127.0.0.0/8 only";
    return false;
  }
  address->sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  return true;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

// Whether the socket at the other end of an accepted connection belongs to this key's user.
bool PeerIsOwnUser(int fd, const sockaddr_in& peer) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (peer.sin_family != AF_INET || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET) {
    return false;
  }
  const std::optional<uid_t> owner = LoopbackPeerOwner(local, peer);
  return owner && *owner == geteuid();
}

// Whether the kernel tells this key the owner of a loopback connection: one made to the listener
// must read as this user's. Without it another user's connections could not be told apart.
bool PeerOwnerKnown(int listen_fd, const sockaddr_in& listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in own{};
  socklen_t size = sizeof own;
  const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
                     LoopbackPeerOwner(listening, own) == geteuid();
  close(fd);
  // The probe's connection waits in the listener's queue: taken and closed here.
  const int accepted = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (accepted >= 0) close(accepted);
  return known;
}

}  // namespace

bool CheckTcpAddress(const std::string& text, std::string* error) {
  sockaddr_in address{};
  return ParseLoopback(text, &address, error);
}

struct TcpBridge::State {
  std::string address;
  std::uint16_t port = 0;
  std::string file_path;
  std::string socket_path;
  std::array<std::uint8_t, kSecretSize> secret{};
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::list<Proving> proving;  // oldest first
  std::list<Relayed> relayed;
  std::thread thread;

  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : stop_pipe) {
      if (fd >= 0) close(fd);
    }
    for (Proving& c : proving) c.Close();
    for (Relayed& c : relayed) c.Close(false);
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  // Takes the connections waiting on the listener. Another user's is closed at once, before it
  // holds anything, as the key's Unix socket closes on another user's process.
  void AcceptWaiting(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // none left (or no descriptor for one now: the next round tries again)
      }
      if (size != sizeof peer || !PeerIsOwnUser(fd, peer)) {
        close(fd);
        continue;
      }
      if (proving.size() >= kMaxProving) {
        proving.front().Close();
        proving.pop_front();
      }
      const int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Proving c;
      c.fd = fd;
      c.deadline = now + kProofTimeout;
      proving.push_back(c);
    }
  }

  // The proof, as the host's bytes come: once its nonce is whole, the key's nonce and tag go out;
  // once its tag is whole and right, the connection is joined to the key. False when the
  // connection ends (the host closed, or its tag was wrong), *joined true when it was joined.
  bool TakeProof(Proving& c, bool* joined) {
    const std::size_t want = c.key_proved ? kTagSize : kNonceSize;
    const ssize_t n = recv(c.fd, c.received.data() + c.have, want - c.have, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.have += static_cast<std::size_t>(n);
    if (c.have < want) return true;
    c.have = 0;
    if (!c.key_proved) {
      std::array<std::uint8_t, kNonceSize + kTagSize> answer{};
      // 52 bytes on a fresh connection: the socket's buffer takes them whole.
      const bool sent = RAND_bytes(answer.data(), static_cast<int>(kNonceSize)) == 1 &&
                        ProofTag(secret, kKeyLabel, c.received.data(), answer.data(), answer.data() + kNonceSize) &&
                        ProofTag(secret, kHostLabel, c.received.data(), answer.data(), c.expected_host_tag.data()) &&
                        send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                            static_cast<ssize_t>(answer.size());
      OPENSSL_cleanse(answer.data() + kNonceSize, kTagSize);
      OPENSSL_cleanse(c.received.data(), c.received.size());
      c.key_proved = true;
      return sent;
    }
    const bool right = CRYPTO_memcmp(c.received.data(), c.expected_host_tag.data(), kTagSize) == 0;
    OPENSSL_cleanse(c.received.data(), c.received.size());
    OPENSSL_cleanse(c.expected_host_tag.data(), c.expected_host_tag.size());
    if (!right) return false;
    const int key = ConnectToKey(socket_path);
    if (key < 0) return false;
    Relayed r;
    r.tcp = c.fd;
    r.key = key;
    c.fd = -1;  // now the relay's
    relayed.push_back(std::move(r));
    *joined = true;
    return true;
  }

  enum class Next : std::uint8_t { kGoOn, kEnd, kDrop };

  // Moves what is ready on a relayed connection.
  static Next Relay(Relayed& c, short tcp_events, short key_events, Clock::time_point now) {
    // The host closing its side ends the connection: a host that has gone takes no answer.
    if ((tcp_events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Next::kEnd;
    if ((tcp_events & POLLIN) != 0 && c.to_key.empty() && !c.to_key.Fill(c.tcp, now)) return Next::kEnd;
    if ((key_events & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.key_ended && !c.to_tcp.Fill(c.key, now)) {
      c.key_ended = true;
    }
    if (c.to_tcp.untaken() > kMaxUntaken) return Next::kDrop;
    if (!c.to_key.Drain(c.key, now)) c.key_ended = true;
    if (!c.to_tcp.Drain(c.tcp, now)) return Next::kEnd;
    if (c.key_ended && c.to_tcp.empty()) return Next::kEnd;  // the key's last bytes (a busy greeting) went out
    return c.to_key.Stalled(now) || c.to_tcp.Stalled(now) ? Next::kDrop : Next::kGoOn;
  }

  static int MsUntil(Clock::time_point when, Clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}});
      Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake;
      const auto wake_by = [&](Clock::time_point when) { wake = wake ? std::min(*wake, when) : when; };
      for (const Proving& c : proving) {
        fds.push_back({c.fd, POLLIN, 0});
        wake_by(c.deadline);
      }
      for (const Relayed& c : relayed) {
        // A side is asked for more only while what it sent last has gone on.
        fds.push_back({c.tcp, static_cast<short>(POLLRDHUP | (c.to_key.empty() ? POLLIN : 0) |
                                                 (c.to_tcp.empty() ? 0 : POLLOUT)),
                       0});
        // A key that has ended is not polled: its hang-up would wake every round until the host has
        // taken the key's last bytes.
        fds.push_back({c.key_ended ? -1 : c.key, static_cast<short>(POLLIN | (c.to_key.empty() ? 0 : POLLOUT)), 0});
        if (!c.to_key.empty()) wake_by(c.to_key.last_progress + kRelayStallTimeout);
        if (!c.to_tcp.empty()) wake_by(c.to_tcp.last_progress + kRelayStallTimeout);
      }
      const int ready = poll(fds.data(), fds.size(), wake ? MsUntil(*wake, now) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      now = Clock::now();
      std::size_t index = 2;
      // Connections joined to the key in this round go to the end of `relayed`, past the ones polled.
      const std::size_t relayed_polled = relayed.size();
      for (auto it = proving.begin(); it != proving.end(); ++index) {
        bool joined = false;
        bool keep = fds[index].revents == 0 || TakeProof(*it, &joined);
        if (keep && !joined && now >= it->deadline) keep = false;  // no proof in time
        if (keep && !joined) {
          ++it;
        } else {
          it->Close();
          it = proving.erase(it);
        }
      }
      auto it = relayed.begin();
      for (std::size_t i = 0; i < relayed_polled; ++i, index += 2) {
        const Next next = Relay(*it, fds[index].revents, fds[index + 1].revents, now);
        if (next == Next::kGoOn) {
          ++it;
        } else {
          it->Close(next == Next::kDrop);
          it = relayed.erase(it);
        }
      }
      if ((fds[1].revents & POLLIN) != 0) AcceptWaiting(now);
    }
  }
};

TcpBridge::TcpBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

TcpBridge::~TcpBridge() {
  const char byte = 1;
  if (write(state_->stop_pipe[1], &byte, 1) != 1) {
    // The pipe cannot be full: the thread is told once. Nothing else to do.
  }
  if (state_->thread.joinable()) state_->thread.join();
  unlink(state_->file_path.c_str());
}

std::uint16_t TcpBridge::port() const { return state_->port; }
const std::string& TcpBridge::address() const { return state_->address; }
const std::string& TcpBridge::file_path() const { return state_->file_path; }

std::unique_ptr<TcpBridge> TcpBridge::Open(const std::string& address_and_port, const std::string& directory,
                                           const std::string& name, const std::string& socket_path,
                                           std::string* error) {
  sockaddr_in address{};
  if (!ParseLoopback(address_and_port, &address, error)) return nullptr;
  auto state = std::make_unique<State>();
  state->socket_path = socket_path;
  state->file_path = directory + "/" + name + kTcpSuffix;
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  state->address = host;

  // Non-blocking: each round takes what waits and no more.
  state->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  socklen_t size = sizeof address;
  if (state->listen_fd < 0 || setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(state->listen_fd, SOMAXCONN) != 0 ||
      getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "cannot listen on " + address_and_port + ": " + std::strerror(errno);
    return nullptr;
  }
  state->port = ntohs(address.sin_port);
  if (!PeerOwnerKnown(state->listen_fd, address)) {
    *error = "cannot serve over TCP: the kernel does not tell who owns a loopback connection (socket diagnostics "
             "for TCP, the inet_diag and tcp_diag modules), so other users' connections could not be refused";
    return nullptr;
  }
  if (RAND_bytes(state->secret.data(), static_cast<int>(state->secret.size())) != 1) {
    *error = "no random secret for " + state->file_path;
    return nullptr;
  }

  // Left by an earlier run that was killed: the caller holds the name's lock, so no key uses it.
  struct stat st {};
  if (lstat(state->file_path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = state->file_path + " exists and is not a regular file; not touching it";
      return nullptr;
    }
    unlink(state->file_path.c_str());
  }
  const int fd = open(state->file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + state->file_path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string text = "address=" + state->address + "\nport=" + std::to_string(state->port) +
                     "\nsecret=" + Hex(state->secret.data(), state->secret.size()) + "\n";
  const bool written =
      fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  OPENSSL_cleanse(text.data(), text.size());
  close(fd);
  if (!written) {
    unlink(state->file_path.c_str());
    *error = "cannot write " + state->file_path;
    return nullptr;
  }
  if (pipe2(state->stop_pipe, O_CLOEXEC) != 0) {
    unlink(state->file_path.c_str());
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<TcpBridge>(new TcpBridge(std::move(state)));
}

}  // namespace vkey::server
