// Faults against real keys: a damaged image refused at start, answers lost after the commands that
// carry secrets, a key killed between a command and its answer, and a key replaced at the same
// path while a handle is held.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using FaultTest = VkeyTest;

// Runs `skf-vkey serve` on image and returns what it wrote to standard error, and its status.
std::string ServeOutput(const std::string& image, int* status) {
  const std::string command =
      std::string(SKF_VKEY_PATH) + " serve --image " + image + " --name damaged 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int rc = pipe != nullptr ? pclose(pipe) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

bool ExecSql(const std::string& image, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(image.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

TEST_F(FaultTest, ServeRefusesAnImageWithAKeyRecordOfTheWrongLength) {
  const char* damages[] = {
      "UPDATE device SET dev_auth_key = x'00' WHERE id = 1;",
      "UPDATE applications SET user_key = zeroblob(15);",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    const std::string image = work_dir() + "/damaged.img";
    std::remove(image.c_str());
    ASSERT_EQ(RunVkey("init --image " + image), 0);
    ASSERT_TRUE(ExecSql(image, damage));
    int status = 0;
    const std::string said = ServeOutput(image, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find(image), std::string::npos) << said;
    EXPECT_NE(said.find("damaged key record"), std::string::npos) << said;
  }
}

// The trace log pointed at a fresh file of the test for its lifetime.
class TraceLog {
 public:
  explicit TraceLog(const std::string& path) : path_(path) {
    std::remove(path_.c_str());
    std::fclose(std::fopen(path_.c_str(), "w"));
    setenv("QVSKF_LOG_FILE", path_.c_str(), 1);
  }
  ~TraceLog() { unsetenv("QVSKF_LOG_FILE"); }
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  std::string Contents() const {
    std::string text;
    if (FILE* f = std::fopen(path_.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  std::string path_;
};

std::string LogHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

std::vector<std::uint8_t> Text(const char* text) { return std::vector<std::uint8_t>(text, text + std::strlen(text)); }

std::vector<std::uint8_t> Seq(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The hex of the data after Lc in the "SendData:" dump of the command with this class and
// instruction (empty when there is none).
std::string DumpedData(const std::string& log, const char* cla_ins) {
  std::size_t at = 0;
  const std::string label = "SendData:: 12";
  while ((at = log.find(label, at)) != std::string::npos) {
    const std::size_t hex = at + label.size() - 2;
    const std::size_t end = log.find('\n', hex);
    const std::string frame = log.substr(hex, end - hex);
    if (frame.size() > 20 && frame.compare(6, 4, cla_ins) == 0) return frame.substr(20);
    at = end;
  }
  return {};
}

// The tag, length, class and instruction of that command's frame, as hex.
std::string RequestHead(const std::string& log, const char* cla_ins) {
  const std::string label = "SendData:: ";
  for (std::size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
    const std::string head = log.substr(at + label.size(), 10);
    if (head.size() == 10 && head.compare(6, 4, cla_ins) == 0) return head;
  }
  return "no such request";
}

// Secrets of a new application, a device key and a session key that the commands below carry.
constexpr char kNewAdminPin[] = "ADMIN-PIN-77";
constexpr char kNewUserPin[] = "USER-PIN-99";
constexpr char kNewDeviceKey[] = "NEW-DEVICE-KEY-1";
constexpr char kSessionKey[] = "SESSION-KEY-0001";
constexpr char kPlaintext[] = "PLAINTEXT-SECRET";

TEST_F(FaultTest, AnAnswerLostAfterACommandWithASecretLeavesTheSecretOutOfTheLog) {
  REQUIRE_EXPORTS("SKF_SetSymmKey", "SKF_CreateApplication", "SKF_ExtECCSign", "SKF_ExtECCDecrypt", "SKF_ExtECCEncrypt",
                  "SKF_EncryptInit", "SKF_Encrypt", "SKF_VerifyPIN", "SKF_ChangePIN", "SKF_UnblockPIN",
                  "SKF_ChangeDevAuthKey", "SKF_InitCard");
  struct Case {
    const char* cla_ins;  // the command whose answer the key drops
    std::function<ULONG(DEVHANDLE)> call;
    std::vector<std::uint8_t> secret;  // known bytes the command carries (empty: its data after Lc)
  };
  const std::vector<std::uint8_t> private_key = Seq(0x11, 32);
  const Case cases[] = {
      {"80A2",
       [](DEVHANDLE dev) {
         std::vector<std::uint8_t> key = Text(kSessionKey);
         HANDLE handle = nullptr;
         return CALL(SKF_SetSymmKey)(dev, key.data(), SGD_SM4_ECB, &handle);
       },
       Text(kSessionKey)},
      {"8020",
       [this](DEVHANDLE dev) {
         EXPECT_EQ(DevAuth(dev, kDefaultDevAuthKey), SAR_OK);
         std::string name = "NEWAPP", admin = kNewAdminPin, user = kNewUserPin;
         HAPPLICATION app = nullptr;
         return CALL(SKF_CreateApplication)(dev, name.data(), admin.data(), 5, user.data(), 5, SECURE_ANYONE_ACCOUNT,
                                            &app);
       },
       Text(kNewAdminPin)},
      {"8020",
       [this](DEVHANDLE dev) {
         EXPECT_EQ(DevAuth(dev, kDefaultDevAuthKey), SAR_OK);
         std::string name = "NEWAPP", admin = kNewAdminPin, user = kNewUserPin;
         HAPPLICATION app = nullptr;
         return CALL(SKF_CreateApplication)(dev, name.data(), admin.data(), 5, user.data(), 5, SECURE_ANYONE_ACCOUNT,
                                            &app);
       },
       Text(kNewUserPin)},
      {"807E",
       [&](DEVHANDLE dev) {
         ECCPRIVATEKEYBLOB key{};
         key.BitLen = 256;
         std::memcpy(key.PrivateKey + 32, private_key.data(), 32);
         std::vector<std::uint8_t> digest(32, 0x90);
         ECCSIGNATUREBLOB signature{};
         return CALL(SKF_ExtECCSign)(dev, &key, digest.data(), 32, &signature);
       },
       private_key},
      {"807C",
       [&](DEVHANDLE dev) {
         ECCPRIVATEKEYBLOB key{};
         key.BitLen = 256;
         std::memcpy(key.PrivateKey + 32, private_key.data(), 32);
         std::vector<std::uint8_t> blob(sizeof(ECCCIPHERBLOB) + 16, 0);
         auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
         cipher->XCoordinate[63] = 1;
         cipher->YCoordinate[63] = 2;
         cipher->CipherLen = 16;
         BYTE out[16];
         ULONG length = sizeof out;
         return CALL(SKF_ExtECCDecrypt)(dev, &key, cipher, out, &length);
       },
       private_key},
      {"807A",
       [](DEVHANDLE dev) {
         ECCPUBLICKEYBLOB key{};
         key.BitLen = 256;
         key.XCoordinate[63] = 1;
         key.YCoordinate[63] = 2;
         std::vector<std::uint8_t> blob(sizeof(ECCCIPHERBLOB) + 16, 0);
         std::vector<std::uint8_t> data = Text(kPlaintext);
         return CALL(SKF_ExtECCEncrypt)(dev, &key, data.data(), static_cast<ULONG>(data.size()),
                                        reinterpret_cast<ECCCIPHERBLOB*>(blob.data()));
       },
       Text(kPlaintext)},
      {"80A6",
       [](DEVHANDLE dev) {
         std::vector<std::uint8_t> key(16, 0x42);
         HANDLE handle = nullptr;
         EXPECT_EQ(CALL(SKF_SetSymmKey)(dev, key.data(), SGD_SM4_ECB, &handle), SAR_OK);
         BLOCKCIPHERPARAM param{};
         EXPECT_EQ(CALL(SKF_EncryptInit)(handle, param), SAR_OK);
         std::vector<std::uint8_t> data = Text(kPlaintext);
         BYTE out[32];
         ULONG length = sizeof out;
         return CALL(SKF_Encrypt)(handle, data.data(), static_cast<ULONG>(data.size()), out, &length);
       },
       Text(kPlaintext)},
      {"8018",
       [this](DEVHANDLE dev) {
         HAPPLICATION app = OpenApplication(dev);
         std::string pin = kDefaultUserPin;
         ULONG retry = 0;
         return CALL(SKF_VerifyPIN)(app, USER_TYPE, pin.data(), &retry);
       },
       {}},
      {"8416",
       [this](DEVHANDLE dev) {
         HAPPLICATION app = OpenApplication(dev);
         std::string old_pin = kDefaultUserPin, new_pin = kNewUserPin;
         ULONG retry = 0;
         return CALL(SKF_ChangePIN)(app, USER_TYPE, old_pin.data(), new_pin.data(), &retry);
       },
       {}},
      {"841A",
       [this](DEVHANDLE dev) {
         HAPPLICATION app = OpenApplication(dev);
         std::string admin = kDefaultAdminPin, user = kNewUserPin;
         ULONG retry = 0;
         return CALL(SKF_UnblockPIN)(app, admin.data(), user.data(), &retry);
       },
       {}},
      {"8412",
       [this](DEVHANDLE dev) {
         EXPECT_EQ(DevAuth(dev, kDefaultDevAuthKey), SAR_OK);
         std::vector<std::uint8_t> key = Text(kNewDeviceKey);
         return CALL(SKF_ChangeDevAuthKey)(dev, key.data(), static_cast<ULONG>(key.size()));
       },
       {}},
      // Card initialisation (the master-file key is the factory device key): the master-file
      // record closes with its value, the first key record is the new device key.
      {"80E0",
       [](DEVHANDLE dev) {
         Key16 key = kDefaultDevAuthKey;
         return CALL(SKF_InitCard)(dev, key.data());
       },
       Text("MF0123456789ABCD")},
      {"00D4",
       [](DEVHANDLE dev) {
         Key16 key = kDefaultDevAuthKey;
         return CALL(SKF_InitCard)(dev, key.data());
       },
       Text("K10123456789ABCD")},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cla_ins);
    const std::string name = "drop" + std::to_string(index++);
    const std::string image = work_dir() + "/" + name + ".img";
    ASSERT_EQ(RunVkey("init --image " + image), 0);
    KeyProcess key(key_dir(), name, image);
    key.set_serve_options({"--drop-answer-after", c.cla_ins});
    ASSERT_TRUE(key.Start());
    DEVHANDLE device = nullptr;
    std::string path = key.path();
    ASSERT_EQ(CALL(SKF_ConnectDev)(path.data(), &device), SAR_OK);
    std::string log;
    {
      TraceLog trace(work_dir() + "/trace.log");
      EXPECT_EQ(c.call(device), TRANSPORT_ERR_RECEIVE);
      log = trace.Contents();
    }
    (void)CALL(SKF_DisConnectDev)(device);
    const std::string data = DumpedData(log, c.cla_ins);
    ASSERT_FALSE(data.empty()) << "the command was sent and dumped\n" << log.substr(0, 4000);
    if (c.secret.empty()) {
      // Protected data (PIN and key blocks and their MAC): dumped as zero bytes only.
      EXPECT_EQ(data, std::string(data.size(), '0'));
    } else {
      EXPECT_EQ(log.find(LogHex(c.secret)), std::string::npos) << log.substr(0, 4000);
    }
    // Nothing was received: the dump of the lost answer is empty, and no answer's dump starts
    // with the request that was left in the buffer.
    EXPECT_NE(log.find("RecData:: \n"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("RecData:: " + RequestHead(log, c.cla_ins)), std::string::npos) << log.substr(0, 4000);
  }
}

bool IsTransportFailure(ULONG rv) { return rv == TRANSPORT_ERR_SEND || rv == TRANSPORT_ERR_RECEIVE; }

TEST_F(FaultTest, AKeyKilledBetweenCommandAndAnswerFailsTheCallAndAReconnectWorks) {
  const std::string image = work_dir() + "/killed.img";
  ASSERT_EQ(RunVkey("init --image " + image), 0);
  KeyProcess key(key_dir(), "killed", image);
  // The key takes the random-number command and then keeps its answer back until it dies.
  key.set_serve_options({"--hold-answer-after", "8050"});
  ASSERT_TRUE(key.Start());
  DEVHANDLE device = nullptr;
  std::string path = key.path();
  ASSERT_EQ(CALL(SKF_ConnectDev)(path.data(), &device), SAR_OK);

  auto call = std::async(std::launch::async, [device] {
    BYTE random[8] = {};
    return CALL(SKF_GenRandom)(device, random, sizeof random);
  });
  // The call is waiting for its answer (not a condition of the test: killed earlier, the request
  // fails all the same).
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  key.Kill();
  // A generous bound that only catches a hang: a dead key ends the wait at once.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call hung on a dead key";
  EXPECT_EQ(call.get(), TRANSPORT_ERR_RECEIVE);
  BYTE random[8] = {};
  EXPECT_TRUE(IsTransportFailure(CALL(SKF_GenRandom)(device, random, sizeof random)));
  EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);

  // The key plugged in again on the same image: a new connection works.
  key.set_serve_options({});
  ASSERT_TRUE(key.Start());
  device = Connect(key);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(CALL(SKF_GenRandom)(device, random, sizeof random), SAR_OK);
}

TEST_F(FaultTest, AKeyThatHoldsBackItsResetHoldsUpTheConnectOfNoOtherKey) {
  const std::string slow_image = work_dir() + "/slow.img";
  ASSERT_EQ(RunVkey("init --image " + slow_image), 0);
  KeyProcess slow(key_dir(), "slow", slow_image);
  // The reset every connect sends (00 E2) is answered only when the key dies.
  slow.set_serve_options({"--hold-answer-after", "00E2"});
  ASSERT_TRUE(slow.Start());
  KeyProcess& other = AddKey("other");
  const TraceLog log(work_dir() + "/connect.log");

  std::string slow_path = slow.path();
  auto slow_connect = std::async(std::launch::async, [&slow_path] {
    DEVHANDLE device = nullptr;
    const ULONG rv = CALL(SKF_ConnectDev)(slow_path.data(), &device);
    return std::make_pair(rv, device);
  });
  // The slow key's connect is inside its reset once the reset's frame is in the log (the bound
  // only catches a connect that never gets there).
  bool in_reset = false;
  for (int i = 0; i < 3000 && !in_reset; ++i) {
    in_reset = log.Contents().find("SendData:: 12000700E20000000000") != std::string::npos;
    if (!in_reset) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(in_reset) << log.Contents().substr(0, 4000);

  DEVHANDLE device = nullptr;
  std::string other_path = other.path();
  EXPECT_EQ(CALL(SKF_ConnectDev)(other_path.data(), &device), SAR_OK);
  // The other key was connected while the slow key still held back its reset's answer.
  EXPECT_EQ(slow_connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  if (device != nullptr) {
    EXPECT_EQ(CALL(SKF_DisConnectDev)(device), SAR_OK);
  }

  slow.Kill();
  ASSERT_EQ(slow_connect.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hung on a dead key";
  const auto [rv, slow_device] = slow_connect.get();
  if (rv == SAR_OK) {
    EXPECT_EQ(CALL(SKF_DisConnectDev)(slow_device), SAR_OK);
  }
}

TEST_F(FaultTest, AKeyReplacedAtTheSamePathIsNotReachedThroughTheOldHandle) {
  const std::string first_image = work_dir() + "/first.img";
  const std::string second_image = work_dir() + "/second.img";
  ASSERT_EQ(RunVkey("init --image " + first_image), 0);
  ASSERT_EQ(RunVkey("init --image " + second_image), 0);
  KeyProcess first(key_dir(), "swap", first_image);
  ASSERT_TRUE(first.Start());
  DEVHANDLE old_handle = nullptr;
  std::string path = first.path();
  ASSERT_EQ(CALL(SKF_ConnectDev)(path.data(), &old_handle), SAR_OK);
  DEVINFO first_info{};
  ASSERT_EQ(CALL(SKF_GetDevInfo)(old_handle, &first_info), SAR_OK);

  // Pulled out, and another key plugged in under the same name while the handle is held.
  first.Stop();
  KeyProcess second(key_dir(), "swap", second_image);
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(second.path(), path);

  BYTE random[8] = {};
  EXPECT_TRUE(IsTransportFailure(CALL(SKF_GenRandom)(old_handle, random, sizeof random)));
  std::string label = "CROSSED";
  EXPECT_NE(CALL(SKF_SetLabel)(old_handle, label.data()), SAR_OK);
  DEVINFO info{};
  EXPECT_NE(CALL(SKF_GetDevInfo)(old_handle, &info), SAR_OK);
  EXPECT_EQ(CALL(SKF_DisConnectDev)(old_handle), SAR_OK);

  // A new connection reaches the new key, which heard nothing of the old handle's calls.
  DEVHANDLE device = Connect(second);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(CALL(SKF_GetDevInfo)(device, &info), SAR_OK);
  EXPECT_NE(std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber)),
            std::string(first_info.SerialNumber, strnlen(first_info.SerialNumber, sizeof first_info.SerialNumber)));
  EXPECT_NE(std::string(info.Label, strnlen(info.Label, sizeof info.Label)), "CROSSED");
}

}  // namespace
}  // namespace e2e
