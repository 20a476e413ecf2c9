// A virtual key served over loopback TCP (`serve --tcp`) and the library's TCP path
// (QVSKF_VKEY_TCP): the key listens on loopback only, lets in only a connection that sends its
// secret first, and the library uses only a .tcp file that no one else can read or write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

TEST_F(TcpTest, AConnectionWithoutTheSecretIsClosed) {
  KeyProcess& key = AddTcpKey("guarded");
  const TcpFile file = ReadTcpFile(TcpPath(key));
  ASSERT_EQ(file.secret.size(), 32u);
  std::vector<std::uint8_t> wrong = file.secret;
  wrong[31] ^= 0x01;
  const std::vector<std::uint8_t> short_secret(file.secret.begin(), file.secret.end() - 1);
  const std::vector<std::uint8_t> longer = [&] {
    std::vector<std::uint8_t> bytes(file.secret);
    bytes.insert(bytes.begin(), 0x00);
    return bytes;
  }();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> first;
  };
  const Case cases[] = {
      {"one bit wrong", wrong},
      {"the wire's first request instead", {0x0A, 0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0xFE, 0}},
      {"shifted by one byte", longer},
      {"nothing", {}},
      {"all but the last byte", short_secret},
  };
  // All at once: the key waits for each one's secret on its own.
  std::vector<int> connections;
  for (const Case& c : cases) connections.push_back(ConnectAndSend(file.port, c.first));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Closed without a greeting; one that sends nothing (or too little) when its 5 seconds are up.
    EXPECT_EQ(FirstByte(connections[i], 8000), -1);
  }
  // The right secret is let in and greeted, and the key still serves the library afterwards.
  EXPECT_EQ(FirstByte(ConnectAndSend(file.port, file.secret), 8000), 1);
  setenv(kTcpSetting, TcpPath(key).c_str(), 1);
  DEVHANDLE device = nullptr;
  std::string name = "tcp://127.0.0.1:" + std::to_string(file.port);
  ASSERT_EQ(CALL(SKF_ConnectDev)(name.data(), &device), SAR_OK);
  DEVINFO info{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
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
      {"readable by the group", file_path, 0640},
      {"readable by others", file_path, 0604},
      {"writable by others", file_path, 0602},
      {"a link to the file", link, 0600},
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
