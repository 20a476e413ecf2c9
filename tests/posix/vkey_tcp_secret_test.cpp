// The TCP key's secret in the host's memory: listing the key (what SKF_EnumDev does) and opening
// it leave no copy of the secret behind, on the stack (dead frames included) or the heap. The
// test itself never holds the secret in the clear: it keeps it masked, and the key's side, which
// must, runs in a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/devices/vkey_tcp_posix.h"
#include "platform/vkey_proof.h"

namespace qvskf::platform {
namespace {

constexpr std::uint8_t kMask = 0xA5;
constexpr std::size_t kSecretSize = vkey_wire::kSecretSize;

// The secret, as the test keeps it: each byte XOR kMask.
std::array<std::uint8_t, kSecretSize> MaskedSecret() {
  std::array<std::uint8_t, kSecretSize> masked{};
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<std::uint8_t>((0x3C + 73 * i) ^ (i >> 2));
  return masked;
}

// Whether [begin, end) holds the secret anywhere. Reads memory that is no object's (dead stack
// frames), so the address sanitizer is kept out of it.
__attribute__((no_sanitize("address"))) bool HoldsSecret(const std::uint8_t* begin, const std::uint8_t* end,
                                                         const std::array<std::uint8_t, kSecretSize>& masked) {
  for (const volatile std::uint8_t* p = begin; p + kSecretSize <= end; ++p) {
    std::size_t i = 0;
    while (i < kSecretSize && static_cast<std::uint8_t>(p[i] ^ kMask) == masked[i]) ++i;
    if (i == kSecretSize) return true;
  }
  return false;
}

struct Mapping {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  std::string name;
};

// The process's stack and heap, read before a step: afterwards only the scan runs.
std::vector<Mapping> StackAndHeap() {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const bool stack = line.find("[stack]") != std::string::npos;
    const bool heap = line.find("[heap]") != std::string::npos;
    unsigned long begin = 0;
    unsigned long end = 0;
    if ((stack || heap) && std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) {
      mappings.push_back({reinterpret_cast<const std::uint8_t*>(begin), reinterpret_cast<const std::uint8_t*>(end),
                          stack ? "stack" : "heap"});
    }
  }
  return mappings;
}

// The names of the mappings that hold the secret.
std::vector<std::string> HoldingSecret(const std::vector<Mapping>& mappings,
                                       const std::array<std::uint8_t, kSecretSize>& masked) {
  std::vector<std::string> found;
  for (const Mapping& m : mappings) {
    if (HoldsSecret(m.begin, m.end, masked)) found.push_back(m.name);
  }
  return found;
}

// The key's side of one connection, in a child process: the proof, the greeting, then it waits
// for the host to close.
void ServeAsKey(int listener, const std::array<std::uint8_t, kSecretSize>& masked) {
  std::array<std::uint8_t, kSecretSize> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = masked[i] ^ kMask;
  const int fd = accept(listener, nullptr, nullptr);
  std::array<std::uint8_t, vkey_wire::kNonceSize> host_nonce{};
  std::array<std::uint8_t, vkey_wire::kKeyProofSize> proof{};
  for (std::size_t i = 0; i < vkey_wire::kNonceSize; ++i) proof[i] = static_cast<std::uint8_t>(i * 5 + 1);
  std::array<std::uint8_t, vkey_wire::kTagSize> host_tag{};
  if (fd < 0 || recv(fd, host_nonce.data(), host_nonce.size(), MSG_WAITALL) != 32) _exit(1);
  const std::span<const std::uint8_t, vkey_wire::kNonceSize> key_nonce(proof.data(), vkey_wire::kNonceSize);
  vkey_wire::ProofTag(secret, vkey_wire::Prover::kKey, host_nonce, key_nonce,
                      std::span<std::uint8_t, vkey_wire::kTagSize>(proof.data() + vkey_wire::kNonceSize,
                                                                   vkey_wire::kTagSize));
  const std::uint8_t accepted = vkey_wire::kAccepted;
  if (send(fd, proof.data(), proof.size(), MSG_NOSIGNAL) != 52 ||
      recv(fd, host_tag.data(), host_tag.size(), MSG_WAITALL) != 20 || send(fd, &accepted, 1, MSG_NOSIGNAL) != 1) {
    _exit(2);
  }
  std::uint8_t byte = 0;
  pollfd p{fd, POLLIN, 0};
  (void)poll(&p, 1, 10000);
  (void)recv(fd, &byte, 1, 0);
  _exit(0);
}

class TcpSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/qvskf-tcp-secret-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // The file as a key writes it; its hex digits come from the masked bytes one at a time.
    std::string text = "address=127.0.0.1\nport=" + std::to_string(port_) + "\nsecret=";
    static const char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t byte : masked_) {
      text += kDigits[(byte ^ kMask) >> 4];
      text += kDigits[(byte ^ kMask) & 0x0F];
    }
    text += "\n";
    file_ = dir_ + "/key.tcp";
    std::ofstream(file_) << text;
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    ASSERT_EQ(setenv("QVSKF_VKEY_TCP", file_.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("QVSKF_VKEY_TCP");
    if (listener_ >= 0) close(listener_);
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }

  std::string Path() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  const std::array<std::uint8_t, kSecretSize> masked_ = MaskedSecret();
  std::string dir_;
  std::string file_;
  int listener_ = -1;
  int port_ = 0;
};

// Runs step below 16 KiB of stack of its own, so that the scan afterwards, whose frames take less,
// does not write over the dead frames the step left.
template <typename Step>
__attribute__((noinline)) void RunDeep(const Step& step) {
  volatile std::uint8_t room[16 * 1024];
  room[0] = 0;
  room[sizeof room - 1] = 0;
  step();
}

// A copy of the secret in a frame that has returned: what the scan must find.
__attribute__((noinline)) void LeaveSecretInADeadFrame(const std::array<std::uint8_t, kSecretSize>& masked) {
  [[maybe_unused]] volatile std::uint8_t copy[kSecretSize];
  for (std::size_t i = 0; i < kSecretSize; ++i) copy[i] = masked[i] ^ kMask;
}

TEST_F(TcpSecretTest, TheScanFindsASecretLeftInADeadFrame) {
  // In a child process, so that the copy stays out of this one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::vector<Mapping> mappings = StackAndHeap();
    const bool clean_before = HoldingSecret(mappings, masked_).empty();
    RunDeep([&] { LeaveSecretInADeadFrame(masked_); });
    _exit(clean_before && HoldingSecret(mappings, masked_) == std::vector<std::string>{"stack"} ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scan missed a copy on the stack";
}

TEST_F(TcpSecretTest, ListingTheKeyLeavesNoCopyOfTheSecret) {
  const std::vector<Mapping> mappings = StackAndHeap();
  ASSERT_EQ(HoldingSecret(mappings, masked_), std::vector<std::string>{}) << "the test itself holds the secret";
  // What SKF_EnumDev does on this platform; the TCP key is listed.
  std::optional<std::string> listed;
  RunDeep([&] { listed = TcpKeyListing(); });
  EXPECT_EQ(HoldingSecret(mappings, masked_), std::vector<std::string>{});
  EXPECT_EQ(listed, Path());
}

TEST_F(TcpSecretTest, OpeningTheKeyLeavesNoCopyOfTheSecret) {
  const pid_t key = fork();
  ASSERT_GE(key, 0);
  if (key == 0) ServeAsKey(listener_, masked_);
  const std::vector<Mapping> mappings = StackAndHeap();
  const std::string path = Path();
  DeviceHandle handle = kNoDevice;
  RunDeep([&] { handle = OpenDevice(path.c_str()); });
  EXPECT_EQ(HoldingSecret(mappings, masked_), std::vector<std::string>{});
  EXPECT_NE(handle, kNoDevice) << "the key proved itself and greeted the host";
  CloseDevice(handle);
  int status = -1;
  ASSERT_EQ(waitpid(key, &status, 0), key);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qvskf::platform
