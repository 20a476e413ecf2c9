// A virtual key served over loopback TCP (`serve --tcp`) and the library's TCP path
// (QVSKF_VKEY_TCP): the key listens on loopback only, key and host each prove they know the
// secret without sending it (the key lets in only a host that does, the library uses only a key
// that does), and the library uses only a .tcp file that no one else can read or write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kTcpSetting[] = "QVSKF_VKEY_TCP";

std::vector<std::string> ListedKeys() {
  ULONG size = 0;
  EXPECT_EQ(CALL(SKF_EnumDev)(TRUE, nullptr, &size), SAR_OK);
  std::vector<char> list(size + 1, 0);
  EXPECT_EQ(CALL(SKF_EnumDev)(TRUE, list.data(), &size), SAR_OK);
  std::vector<std::string> names;
  for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

struct TcpFile {
  std::string address;
  int port = 0;
  std::vector<std::uint8_t> secret;
};

// NAME.tcp as the key wrote it: address=, port=, secret= lines.
TcpFile ReadTcpFile(const std::string& path) {
  std::ifstream in(path);
  TcpFile file;
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "address") file.address = value;
    if (name == "port") file.port = std::atoi(value.c_str());
    if (name == "secret") {
      for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        file.secret.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return file;
}

// A raw connection to the key's port that has sent `first`; -1 when it could not.
int ConnectAndSend(int port, const std::vector<std::uint8_t>& first) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (!first.empty() && send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first byte the key sends on the connection, or -1 when it closes it (or sends nothing
// within the wait); the connection is closed.
int FirstByte(int fd, int wait_ms) {
  if (fd < 0) return -2;
  pollfd p{fd, POLLIN, 0};
  std::uint8_t byte = 0;
  const int result = poll(&p, 1, wait_ms) == 1 && recv(fd, &byte, 1, 0) == 1 ? byte : -1;
  close(fd);
  return result;
}

// Up to size bytes the key sends within wait_ms (fewer when it closes or the time is up).
std::vector<std::uint8_t> ReceiveExactly(int fd, std::size_t size, int wait_ms) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (fd >= 0 && have < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = recv(fd, bytes.data() + have, size - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// HMAC-SHA1(secret, label || host nonce || key nonce) by OpenSSL: the tag each end of the TCP path
// proves the secret with.
std::vector<std::uint8_t> ProofTag(const std::vector<std::uint8_t>& secret, const std::string& label,
                                   const std::vector<std::uint8_t>& host_nonce,
                                   const std::vector<std::uint8_t>& key_nonce) {
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), host_nonce.begin(), host_nonce.end());
  message.insert(message.end(), key_nonce.begin(), key_nonce.end());
  std::vector<std::uint8_t> tag(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), tag.data(), &size);
  tag.resize(size);
  return tag;
}

// What a process in a dead key's place does with a host that connects to it.
enum class FakeAnswer {
  kGreetsAtOnce,  // the accepted byte straight away
  kWrongTag,      // a nonce and a tag it can only guess, once the host's nonce is in
  kSilent,        // nothing
};

// A listener on 127.0.0.1:port, as anyone on the machine may open once the port is free; -1 if not.
int ListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A fake key's side of one host's connection: everything the host sent until it closed (every
// wait bounded, 15 s in all).
std::vector<std::uint8_t> ServeOneHost(int listener, FakeAnswer answer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<int>(0, static_cast<int>(left.count()));
  };
  pollfd waiting{listener, POLLIN, 0};
  if (poll(&waiting, 1, left_ms()) != 1) return {};
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return {};
  const std::uint8_t accepted = 0x01;
  if (answer == FakeAnswer::kGreetsAtOnce) (void)send(fd, &accepted, 1, MSG_NOSIGNAL);
  bool answered = answer != FakeAnswer::kWrongTag;
  std::vector<std::uint8_t> received;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    std::uint8_t chunk[4096];
    const ssize_t n = poll(&p, 1, left_ms()) == 1 ? recv(fd, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) break;
    received.insert(received.end(), chunk, chunk + n);
    if (!answered && received.size() >= 32) {
      std::vector<std::uint8_t> guess(32 + 20);
      for (std::size_t i = 0; i < guess.size(); ++i) guess[i] = static_cast<std::uint8_t>(i * 37 + 11);
      (void)send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
      answered = true;
    }
  }
  close(fd);
  return received;
}

// A host's side of the proof on a fresh connection, done by hand: its nonce, the key's proof
// checked, its tag; then the key's greeting byte. fd is the connection (-1 when it could not be
// made), greeting -1 when the key did not prove itself or sent no greeting within wait_ms.
struct RawOpen {
  int fd = -1;
  int greeting = -1;
};
RawOpen OpenByHand(const TcpFile& file, int wait_ms, int receive_buffer = 0) {
  RawOpen open;
  open.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    (void)setsockopt(open.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(file.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> host_nonce(32);
  for (std::size_t i = 0; i < host_nonce.size(); ++i) host_nonce[i] = static_cast<std::uint8_t>(i * 11 + 5);
  if (connect(open.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(open.fd, host_nonce.data(), host_nonce.size(), MSG_NOSIGNAL) != 32) {
    return open;
  }
  const std::vector<std::uint8_t> proof = ReceiveExactly(open.fd, 52, wait_ms);
  if (proof.size() != 52) return open;
  const std::vector<std::uint8_t> key_nonce(proof.begin(), proof.begin() + 32);
  if (std::vector<std::uint8_t>(proof.begin() + 32, proof.end()) !=
      ProofTag(file.secret, "qvskf key", host_nonce, key_nonce)) {
    return open;
  }
  const std::vector<std::uint8_t> tag = ProofTag(file.secret, "qvskf host", host_nonce, key_nonce);
  if (send(open.fd, tag.data(), tag.size(), MSG_NOSIGNAL) != 20) return open;
  const std::vector<std::uint8_t> greeting = ReceiveExactly(open.fd, 1, wait_ms);
  if (greeting.size() == 1) open.greeting = greeting[0];
  return open;
}

// One request of the wire: CDB FE xx and nine zero bytes, a direction, a length, data-out.
std::vector<std::uint8_t> WireRequest(std::uint8_t cdb1, std::uint8_t direction, std::uint32_t length,
                                      const std::vector<std::uint8_t>& data_out = {}) {
  std::vector<std::uint8_t> request = {10, 0xFE, cdb1, 0, 0, 0, 0, 0, 0, 0, 0, direction};
  for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<std::uint8_t>(length >> shift));
  request.insert(request.end(), data_out.begin(), data_out.end());
  return request;
}

// A process of another user (uid and gid 65534) holding idle connections to a port: connected, it
// says so; told to finish, it reports how many of them the other end closed without a byte. Only
// root can start one.
class OtherUsersConnections {
 public:
  static constexpr int kMax = 64;
  OtherUsersConnections(int port, int count) {
    int ready[2];
    int finish[2];
    if (pipe(ready) != 0 || pipe(finish) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(finish[1]);
      // Only system calls from here on: the parent may have had other threads.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      int fds[kMax];
      std::uint8_t connected = 0;
      for (int i = 0; i < count && i < kMax; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++connected;
      }
      (void)!write(ready[1], &connected, 1);
      std::uint8_t byte = 0;
      (void)!read(finish[0], &byte, 1);
      std::uint8_t closed_silently = 0;
      for (int i = 0; i < connected; ++i) {
        pollfd p{fds[i], POLLIN, 0};
        std::uint8_t got = 0;
        if (poll(&p, 1, 10000) == 1 && recv(fds[i], &got, 1, 0) <= 0) ++closed_silently;
      }
      (void)!write(ready[1], &closed_silently, 1);
      _exit(0);
    }
    close(ready[1]);
    close(finish[0]);
    ready_ = ready[0];
    finish_ = finish[1];
    std::uint8_t connected = 0;
    if (child_ > 0 && read(ready_, &connected, 1) == 1) connected_ = connected;
  }
  ~OtherUsersConnections() {
    if (finish_ >= 0) close(finish_);
    if (ready_ >= 0) close(ready_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  int connected() const { return connected_; }
  // How many of its connections were closed without a byte; the process then ends.
  int ClosedSilently() {
    const std::uint8_t go = 1;
    std::uint8_t closed = 0;
    if (write(finish_, &go, 1) != 1 || read(ready_, &closed, 1) != 1) return -1;
    return closed;
  }

 private:
  pid_t child_ = -1;
  int ready_ = -1;
  int finish_ = -1;
  int connected_ = -1;
};

class TcpTest : public VkeyTest {
 protected:
  void TearDown() override {
    unsetenv(kTcpSetting);
    VkeyTest::TearDown();
  }

  // A key served over TCP on any free loopback port; waits for its .tcp file.
  KeyProcess& AddTcpKey(const std::string& name) {
    const std::string image = work_dir() + "/" + name + ".img";
    EXPECT_EQ(RunVkey("init --image " + image), 0);
    tcp_keys_.push_back(std::make_unique<KeyProcess>(key_dir(), name, image));
    KeyProcess& key = *tcp_keys_.back();
    key.set_serve_options({"--tcp", "127.0.0.1:0"});
    EXPECT_TRUE(key.Start());
    const std::string file = TcpPath(key);
    for (int i = 0; i < 100 && ReadTcpFile(file).secret.size() != 32; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return key;
  }

  std::string TcpPath(const KeyProcess& key) const { return key_dir() + "/" + key.name() + ".tcp"; }

  std::vector<std::unique_ptr<KeyProcess>> tcp_keys_;
};

TEST_F(TcpTest, ASessionOverTcpAndTheFileGoesWithTheKey) {
  KeyProcess& key = AddTcpKey("tcpkey");
  const std::string file_path = TcpPath(key);
  struct stat st {};
  ASSERT_EQ(lstat(file_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TcpFile file = ReadTcpFile(file_path);
  EXPECT_EQ(file.address, "127.0.0.1");
  ASSERT_GT(file.port, 0);
  ASSERT_EQ(file.secret.size(), 32u);
  const std::string tcp_path = "tcp://127.0.0.1:" + std::to_string(file.port);

  // Off unless the setting names the file.
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{key.path()}));
  setenv(kTcpSetting, file_path.c_str(), 1);
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{key.path(), tcp_path}));

  DEVHANDLE device = nullptr;
  std::string name = tcp_path;
  ASSERT_EQ(CALL(SKF_ConnectDev)(name.data(), &device), SAR_OK);
  DEVINFO info{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof info.Label)), "QVSKF VKEY");
  EXPECT_EQ(DevAuth(device, kDefaultDevAuthKey), SAR_OK);
  HAPPLICATION application = nullptr;
  char app_name[] = "DEFAULT_APP";
  ASSERT_EQ(CALL(SKF_OpenApplication)(device, app_name, &application), SAR_OK);
  char wrong[] = "00000000";
  char right[] = "12345678";
  ULONG retry = 0;
  EXPECT_EQ(CALL(SKF_VerifyPIN)(application, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 9u);
  EXPECT_EQ(CALL(SKF_VerifyPIN)(application, USER_TYPE, right, &retry), SAR_OK);
  // A large answer crosses the connection whole.
  std::vector<std::uint8_t> random(0x8000);
  EXPECT_EQ(CALL(SKF_GenRandom)(device, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
  // One host at a time, whichever way it comes: the socket finds the key held.
  DEVHANDLE second = nullptr;
  std::string socket_path = key.path();
  EXPECT_NE(CALL(SKF_ConnectDev)(socket_path.data(), &second), SAR_OK);
  EXPECT_EQ(CALL(SKF_CloseApplication)(application), SAR_OK);
  EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);

  // A path the setting does not list now is not opened.
  std::string other = "tcp://127.0.0.1:" + std::to_string(file.port == 65535 ? 1 : file.port + 1);
  EXPECT_NE(CALL(SKF_ConnectDev)(other.data(), &device), SAR_OK);

  key.Stop();
  EXPECT_NE(lstat(file_path.c_str(), &st), 0) << "the key removes its .tcp file when it stops";
  EXPECT_TRUE(ListedKeys().empty());
}

TEST_F(TcpTest, OnlyALoopbackAddressIsServed) {
  const std::string image = work_dir() + "/refused.img";
  ASSERT_EQ(RunVkey("init --image " + image), 0);
  for (const char* address : {"0.0.0.0:0", "10.1.2.3:0", "192.168.0.1:4000", "localhost:0", "[::]:0", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    EXPECT_NE(RunVkey("serve --image " + image + " --name refused --tcp " + address), 0);
    struct stat st {};
    EXPECT_NE(lstat((key_dir() + "/refused.tcp").c_str(), &st), 0);
    EXPECT_NE(lstat((key_dir() + "/refused.sock").c_str(), &st), 0) << "nothing is plugged in";
  }
}

TEST_F(TcpTest, TheKeyProvesTheSecretAndClosesAHostThatCannot) {
  KeyProcess& key = AddTcpKey("guarded");
  const TcpFile file = ReadTcpFile(TcpPath(key));
  ASSERT_EQ(file.secret.size(), 32u);
  std::vector<std::uint8_t> other_secret = file.secret;
  other_secret[0] ^= 0x80;

  // One connection's handshake up to the host's tag: its nonce sent, the key's nonce and tag read.
  struct Handshake {
    int fd = -1;
    std::vector<std::uint8_t> host_nonce;
    std::vector<std::uint8_t> key_nonce;
    std::vector<std::uint8_t> key_tag;
  };
  const auto start = [&](std::uint8_t seed) {
    Handshake h;
    h.host_nonce.resize(32);
    for (std::size_t i = 0; i < h.host_nonce.size(); ++i) h.host_nonce[i] = static_cast<std::uint8_t>(seed + i * 7);
    h.fd = ConnectAndSend(file.port, h.host_nonce);
    const std::vector<std::uint8_t> answer = ReceiveExactly(h.fd, 52, 8000);
    if (answer.size() == 52) {
      h.key_nonce.assign(answer.begin(), answer.begin() + 32);
      h.key_tag.assign(answer.begin() + 32, answer.end());
    }
    return h;
  };
  const auto host_tag = [&](const Handshake& h) {
    return ProofTag(file.secret, "qvskf host", h.host_nonce, h.key_nonce);
  };

  // The key proves it knows the secret, with a nonce of its own for every connection: a host
  // checks the tag with the secret from the file, and the secret is not among what the key sent.
  Handshake first = start(1);
  Handshake second = start(1);
  ASSERT_EQ(first.key_tag.size(), 20u);
  ASSERT_EQ(second.key_tag.size(), 20u);
  EXPECT_EQ(first.key_tag, ProofTag(file.secret, "qvskf key", first.host_nonce, first.key_nonce));
  EXPECT_EQ(second.key_tag, ProofTag(file.secret, "qvskf key", second.host_nonce, second.key_nonce));
  EXPECT_NE(first.key_nonce, second.key_nonce);
  EXPECT_NE(first.key_tag, second.key_tag);
  // The right tag is let in and greeted.
  close(second.fd);
  const std::vector<std::uint8_t> right = host_tag(first);
  ASSERT_EQ(send(first.fd, right.data(), right.size(), MSG_NOSIGNAL), 20);
  EXPECT_EQ(FirstByte(first.fd, 8000), 1);

  struct Case {
    const char* what;
    std::uint8_t seed;
    // The host's answer to the key's proof, from the handshake so far.
    std::function<std::vector<std::uint8_t>(const Handshake&)> answer;
  };
  const Case cases[] = {
      {"one bit wrong", 10,
       [&](const Handshake& h) {
         std::vector<std::uint8_t> tag = host_tag(h);
         tag[19] ^= 0x01;
         return tag;
       }},
      {"the key's own tag sent back", 11, [](const Handshake& h) { return h.key_tag; }},
      {"the right tag of another connection", 1, [&](const Handshake&) { return host_tag(first); }},
      {"a tag under another secret", 12,
       [&](const Handshake& h) { return ProofTag(other_secret, "qvskf host", h.host_nonce, h.key_nonce); }},
      {"the secret itself", 13, [&](const Handshake&) { return file.secret; }},
      {"all but the last byte", 14,
       [&](const Handshake& h) {
         std::vector<std::uint8_t> tag = host_tag(h);
         tag.pop_back();
         return tag;
       }},
      {"nothing", 15, [](const Handshake&) { return std::vector<std::uint8_t>{}; }},
  };
  // All at once: the key waits for each one's proof on its own.
  std::vector<int> connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake h = start(c.seed);
    EXPECT_EQ(h.key_tag.size(), 20u);
    const std::vector<std::uint8_t> answer = c.answer(h);
    if (!answer.empty()) {
      EXPECT_EQ(send(h.fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    }
    connections.push_back(h.fd);
  }
  // A request of the wire in place of the nonce, and nothing at all, get no proof.
  connections.push_back(ConnectAndSend(file.port, {0x0A, 0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0xFE, 0}));
  connections.push_back(ConnectAndSend(file.port, {}));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(i < std::size(cases) ? cases[i].what : "no nonce");
    // Closed without a greeting; one that sends nothing (or too little) when its time is up.
    EXPECT_EQ(FirstByte(connections[i], 8000), -1);
  }
  // The key still serves the library afterwards.
  setenv(kTcpSetting, TcpPath(key).c_str(), 1);
  DEVHANDLE device = nullptr;
  std::string name = "tcp://127.0.0.1:" + std::to_string(file.port);
  ASSERT_EQ(CALL(SKF_ConnectDev)(name.data(), &device), SAR_OK);
  DEVINFO info{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
}

// Connections that never prove anything must not keep the key's own host out: another user's are
// closed before they take a slot (as the Unix socket closes on another user's process), and the
// key's own user's idle ones give way, the longest-waiting first, to a new connection.
TEST_F(TcpTest, IdleConnectionsDoNotKeepTheHostOut) {
  KeyProcess& key = AddTcpKey("crowded");
  const TcpFile file = ReadTcpFile(TcpPath(key));
  ASSERT_GT(file.port, 0);
  setenv(kTcpSetting, TcpPath(key).c_str(), 1);
  std::string name = "tcp://127.0.0.1:" + std::to_string(file.port);
  struct Case {
    const char* what;
    int own;     // idle connections of the key's user
    int others;  // idle connections of another user, made first
  };
  const Case cases[] = {
      {"32 of the key's own user", 32, 0},
      {"40 of another user", 0, 40},
      {"40 of another user, then 32 of the key's", 32, 40},
  };
  std::string not_run;  // the cases that need another user, when this is not root
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.others > 0 && geteuid() != 0) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.what;
      continue;
    }
    std::unique_ptr<OtherUsersConnections> others;
    if (c.others > 0) {
      others = std::make_unique<OtherUsersConnections>(file.port, c.others);
      ASSERT_EQ(others->connected(), c.others);
    }
    std::vector<int> idle;
    for (int i = 0; i < c.own; ++i) idle.push_back(ConnectAndSend(file.port, {}));
    // The host that knows the secret opens the key at once, with every idle connection still open.
    DEVHANDLE device = nullptr;
    ASSERT_EQ(CALL(SKF_ConnectDev)(name.data(), &device), SAR_OK);
    std::array<std::uint8_t, 16> random{};
    EXPECT_EQ(CALL(SKF_GenRandom)(device, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
    EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
    if (others) {
      EXPECT_EQ(others->ClosedSilently(), c.others) << "the key said nothing to another user";
    }
    for (const int fd : idle) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
  }
  // Said, not failed: a developer's run as a user still checks the key's own connections.
  if (!not_run.empty()) GTEST_SKIP() << "a process of another user can only be made by root: not run: " << not_run;
}

// A host that stops reading the key's answers holds its own connection and nothing else: the
// bridge still answers every other connection at once (while the host holds the key, the key's
// busy greeting), a host that piles up more answers than the bridge keeps for it is dropped, and
// the next host is served.
TEST_F(TcpTest, AHostThatStopsReadingDelaysNoOtherConnection) {
  KeyProcess& key = AddTcpKey("stalled");
  const TcpFile file = ReadTcpFile(TcpPath(key));
  ASSERT_EQ(file.secret.size(), 32u);
  setenv(kTcpSetting, TcpPath(key).c_str(), 1);
  std::string name = "tcp://127.0.0.1:" + std::to_string(file.port);
  // GenRandom of 32 KiB: the key keeps a response frame of about 32 KiB, which every fetch returns.
  const std::vector<std::uint8_t> gen_random = {0x12, 0x00, 0x07, 0x80, 0x50, 0x00, 0x00, 0x00, 0x80, 0x00};
  struct Case {
    const char* what;
    int fetches;           // answers of about 32 KiB asked for and never read
    bool dropped;          // whether the bridge drops the host for it
  };
  const Case cases[] = {
      {"stops reading in the middle of its answers", 8, false},
      {"piles up 6 MiB of answers", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A small receive buffer: the host's side fills after a few kilobytes.
    const RawOpen stalled = OpenByHand(file, 8000, 4096);
    ASSERT_EQ(stalled.greeting, 1);
    std::vector<std::uint8_t> requests = WireRequest(0x01, 0, static_cast<std::uint32_t>(gen_random.size()), gen_random);
    for (int i = 0; i < c.fetches; ++i) {
      const std::vector<std::uint8_t> fetch = WireRequest(0x02, 1, 0x9000);
      requests.insert(requests.end(), fetch.begin(), fetch.end());
    }
    ASSERT_EQ(send(stalled.fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    // The answers start to pile up at the host; a moment for them to fill what is between.
    for (int i = 0, waiting = 0; i < 200 && waiting == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ioctl(stalled.fd, FIONREAD, &waiting) != 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Another host is answered within the bound a host waits for a key (5 s; it takes
    // milliseconds): the proof, and the greeting: busy while the stalled host holds the key.
    const RawOpen other = OpenByHand(file, 5000);
    EXPECT_GE(other.greeting, 0) << "no proof or greeting: the bridge waited on the stalled host";
    if (!c.dropped) {
      EXPECT_EQ(other.greeting, 0);
    }
    if (other.fd >= 0) close(other.fd);

    if (c.dropped) {
      // Reset by the bridge without its answers (bounded: a hang check).
      pollfd p{stalled.fd, POLLRDHUP, 0};
      EXPECT_EQ(poll(&p, 1, 30000), 1);
      EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
    }
    close(stalled.fd);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(CALL(SKF_ConnectDev)(name.data(), &device), SAR_OK);
    std::array<std::uint8_t, 16> random{};
    EXPECT_EQ(CALL(SKF_GenRandom)(device, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
    EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
  }
}

// A key killed with SIGKILL leaves its .tcp file behind and its port free: any local user may bind
// the port and wait for a host. The library must not take such a listener for the key: it does
// not connect, and the listener learns nothing from it, neither the secret nor a frame.
TEST_F(TcpTest, AFakeKeyOnTheDeadKeysPortIsRefusedAndLearnsNothing) {
  KeyProcess& key = AddTcpKey("victim");
  const std::string file_path = TcpPath(key);
  const TcpFile file = ReadTcpFile(file_path);
  ASSERT_EQ(file.secret.size(), 32u);
  key.Kill();
  std::string tcp_path = "tcp://127.0.0.1:" + std::to_string(file.port);
  setenv(kTcpSetting, file_path.c_str(), 1);
  ASSERT_EQ(ListedKeys(), (std::vector<std::string>{tcp_path})) << "the file outlives the key";
  const int listener = ListenOn(file.port);
  ASSERT_GE(listener, 0);

  struct Case {
    const char* what;
    FakeAnswer answer;
  };
  const Case cases[] = {
      {"greets at once", FakeAnswer::kGreetsAtOnce},
      {"answers with a wrong tag", FakeAnswer::kWrongTag},
      {"says nothing", FakeAnswer::kSilent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> received;
    std::thread fake([&] { received = ServeOneHost(listener, c.answer); });
    DEVHANDLE device = nullptr;
    EXPECT_NE(CALL(SKF_ConnectDev)(tcp_path.data(), &device), SAR_OK);
    EXPECT_EQ(device, nullptr);
    if (device != nullptr) (void)CALL(SKF_DisConnectDev)(device);
    fake.join();
    EXPECT_TRUE(std::search(received.begin(), received.end(), file.secret.begin(), file.secret.end()) == received.end())
        << "the fake key received the secret";
    // The host's 32-byte nonce and nothing after it: no proof, no request.
    EXPECT_EQ(received.size(), 32u);
  }
  close(listener);
}

TEST_F(TcpTest, ATcpFileOthersCanReachOrALinkIsNotUsed) {
  KeyProcess& key = AddTcpKey("exposed");
  const std::string file_path = TcpPath(key);
  const TcpFile file = ReadTcpFile(file_path);
  ASSERT_GT(file.port, 0);
  std::string tcp_path = "tcp://127.0.0.1:" + std::to_string(file.port);
  const std::string link = work_dir() + "/link.tcp";
  ASSERT_EQ(symlink(file_path.c_str(), link.c_str()), 0);
  const std::string copy = work_dir() + "/copy.tcp";
  {
    std::ifstream in(file_path);
    std::ofstream out(copy);
    out << in.rdbuf();
  }
  struct Case {
    const char* what;
    std::string setting;
    mode_t mode;
  };
  const Case cases[] = {
      {"readable by the group", file_path, 0640},    {"readable by others", file_path, 0604},
      {"writable by others", file_path, 0602},       {"a link to the file", link, 0600},
      {"not there", work_dir() + "/none.tcp", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(file_path.c_str(), c.mode), 0);
    setenv(kTcpSetting, c.setting.c_str(), 1);
    EXPECT_EQ(ListedKeys(), (std::vector<std::string>{key.path()}));
    DEVHANDLE device = nullptr;
    EXPECT_NE(CALL(SKF_ConnectDev)(tcp_path.data(), &device), SAR_OK);
  }
  // A malformed file is not used either.
  std::ofstream(copy, std::ios::trunc) << "address=10.0.0.1\nport=" << file.port << "\nsecret=" << std::string(64, '0')
                                       << "\n";
  ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
  setenv(kTcpSetting, copy.c_str(), 1);
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{key.path()}));

  // Closed again, the file is used.
  ASSERT_EQ(chmod(file_path.c_str(), 0600), 0);
  setenv(kTcpSetting, file_path.c_str(), 1);
  EXPECT_EQ(ListedKeys(), (std::vector<std::string>{key.path(), tcp_path}));
}

}  // namespace
}  // namespace e2e
