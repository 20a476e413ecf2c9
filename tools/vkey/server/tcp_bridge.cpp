// tcp_bridge.cpp - the loopback TCP listener of a key, its .tcp file, the proof of the secret
// that key and host give each other on each connection, and the relay of each connection whose
// host proved it to the key's Unix socket.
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
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace vkey::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kTagSize = 20;  // HMAC-SHA1
constexpr char kKeyLabel[] = "qvskf key";
constexpr char kHostLabel[] = "qvskf host";
// A connection has this long to give its nonce and prove it knows the secret.
constexpr std::chrono::seconds kSecretTimeout{5};
// A side that does not take relayed bytes within this long ends its connection.
constexpr int kRelayWriteTimeoutS = 10;
constexpr int kListenBacklog = 4;
constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr long kMaxPending = 32;

struct Connection {
  int tcp = -1;
  int key = -1;  // the key's Unix socket, once the host proved it knows the secret
  // The host's nonce, until the key's proof went out; then the host's tag.
  std::array<std::uint8_t, kNonceSize> received{};
  std::size_t have = 0;
  bool key_proved = false;
  std::array<std::uint8_t, kTagSize> expected_host_tag{};
  Clock::time_point deadline;
};

void CloseConnection(Connection& c) {
  if (c.tcp >= 0) close(c.tcp);
  if (c.key >= 0) close(c.key);
  c.tcp = c.key = -1;
  OPENSSL_cleanse(c.received.data(), c.received.size());
  OPENSSL_cleanse(c.expected_host_tag.data(), c.expected_host_tag.size());
}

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

void SetSendTimeout(int fd) {
  timeval limit{kRelayWriteTimeoutS, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a time-out included
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectToKey(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  SetSendTimeout(fd);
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
  std::list<Connection> connections;
  std::thread thread;

  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : stop_pipe) {
      if (fd >= 0) close(fd);
    }
    for (Connection& c : connections) CloseConnection(c);
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  void Accept() {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Connections that have not proved the secret yet are few and short-lived; more are closed at
    // once, so nobody can pile them up.
    if (std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return c.key < 0; }) >=
        kMaxPending) {
      close(fd);
      return;
    }
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetSendTimeout(fd);
    Connection c;
    c.tcp = fd;
    c.deadline = Clock::now() + kSecretTimeout;
    connections.push_back(c);
  }

  // The proof, as the host's bytes come: once its nonce is whole, the key's nonce and tag go out;
  // once its tag is whole and right, the connection is joined to the key. False when the
  // connection ends (the host closed, or its tag was wrong).
  bool TakeProof(Connection& c) {
    const std::size_t want = c.key_proved ? kTagSize : kNonceSize;
    const ssize_t n = recv(c.tcp, c.received.data() + c.have, want - c.have, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    c.have += static_cast<std::size_t>(n);
    if (c.have < want) return true;
    c.have = 0;
    if (!c.key_proved) {
      std::array<std::uint8_t, kNonceSize + kTagSize> answer{};
      const bool sent = RAND_bytes(answer.data(), static_cast<int>(kNonceSize)) == 1 &&
                        ProofTag(secret, kKeyLabel, c.received.data(), answer.data(), answer.data() + kNonceSize) &&
                        ProofTag(secret, kHostLabel, c.received.data(), answer.data(), c.expected_host_tag.data()) &&
                        WriteAll(c.tcp, answer.data(), answer.size());
      OPENSSL_cleanse(answer.data() + kNonceSize, kTagSize);
      OPENSSL_cleanse(c.received.data(), c.received.size());
      c.key_proved = true;
      return sent;
    }
    const bool right = CRYPTO_memcmp(c.received.data(), c.expected_host_tag.data(), kTagSize) == 0;
    OPENSSL_cleanse(c.received.data(), c.received.size());
    OPENSSL_cleanse(c.expected_host_tag.data(), c.expected_host_tag.size());
    if (!right) return false;
    c.key = ConnectToKey(socket_path);
    return c.key >= 0;
  }

  // Moves what arrived on from to to; false when the connection ends.
  static bool Relay(int from, int to) {
    std::vector<std::uint8_t> chunk(kRelayChunk);
    const ssize_t n = recv(from, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) return true;
    return n > 0 && WriteAll(to, chunk.data(), static_cast<std::size_t>(n));
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      int timeout_ms = -1;
      const auto now = Clock::now();
      for (Connection& c : connections) {
        fds.push_back({c.tcp, POLLIN, 0});
        fds.push_back({c.key, POLLIN, 0});  // -1 while the proof is under way: ignored by poll
        if (c.key < 0) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
          const int ms = left <= 0 ? 0 : static_cast<int>(left) + 1;
          timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
        }
      }
      const int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      std::size_t index = 2;
      for (auto it = connections.begin(); it != connections.end(); index += 2) {
        Connection& c = *it;
        const short tcp_events = fds[index].revents;
        const short key_events = fds[index + 1].revents;
        bool keep = true;
        if (c.key < 0) {
          if (tcp_events != 0) keep = TakeProof(c);
          if (keep && c.key < 0 && Clock::now() >= c.deadline) keep = false;  // no proof in time
        } else {
          if (tcp_events != 0) keep = Relay(c.tcp, c.key);
          if (keep && key_events != 0) keep = Relay(c.key, c.tcp);
        }
        if (keep) {
          ++it;
        } else {
          CloseConnection(c);
          it = connections.erase(it);
        }
      }
      if ((fds[1].revents & POLLIN) != 0) Accept();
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

  state->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  socklen_t size = sizeof address;
  if (state->listen_fd < 0 || setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(state->listen_fd, kListenBacklog) != 0 ||
      getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "cannot listen on " + address_and_port + ": " + std::strerror(errno);
    return nullptr;
  }
  state->port = ntohs(address.sin_port);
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
