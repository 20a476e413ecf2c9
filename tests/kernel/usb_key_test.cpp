// The real-key path through a real kernel: the library over /dev/sgN (SG_IO, sg, sr_mod,
// usb-storage, dummy_hcd) to the virtual key as a USB device, as an ordinary user in the udev
// rule's group. What only the kernel shows: hot-plug events, a key pulled out in the middle of a
// command, a key that stops answering, a second program refused by the exclusive open, the
// largest frames, a user without access to the node.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e_ecc_fixture.h"
#include "support/usb_key.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using kernel_tests::AwaitListed;
using kernel_tests::UsbControlOk;

// A hang check, far above the library's bound on one request (5 s here, QVSKF_SCSI_TIMEOUT).
constexpr auto kHangBound = std::chrono::seconds(90);
constexpr char kRequestBound[] = "5";
// The largest message one digest command carries: the 65,024-byte command buffer less the frame
// header (3), the APDU header (4), Lc (3) and Le (2).
constexpr std::size_t kLargestDigestMessage = 0xFE00 - 12;
constexpr std::size_t kLargestCipherCall = 32768;
constexpr std::array<std::uint8_t, 16> kSm4Key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A program's exit status and what it wrote to standard output and standard error.
struct Ran {
  int status = -1;
  std::string output;
};

Ran RunProgram(const std::vector<std::string>& argv_words) {
  Ran ran;
  char path[] = "/tmp/qvskf-kernel-run-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ran;
  std::vector<char*> argv;
  for (const std::string& w : argv_words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ran.output = text.str();
  unlink(path);
  return ran;
}

// Runs `call` on a thread of its own; its result, or nullopt when it has not ended within the
// hang bound (the thread is then left behind: the guest's own bound ends the run).
template <class F>
std::optional<ULONG> Bounded(F call) {
  auto task = std::make_shared<std::packaged_task<ULONG()>>(call);
  std::future<ULONG> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kHangBound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool IsTransportError(ULONG rv) { return rv == TRANSPORT_ERR_SEND || rv == TRANSPORT_ERR_RECEIVE; }

class UsbKeyTest : public VkeyTest {
 protected:
  void SetUp() override {
    VkeyTest::SetUp();
    key_ = &AddKey("usb");
    device_ = Connect(*key_);
    ASSERT_NE(device_, nullptr);
    path_ = AwaitListed(true);
  }
  void TearDown() override {
    unsetenv("QVSKF_SCSI_TIMEOUT");
    VkeyTest::TearDown();
  }

  ULONG Random() {
    std::array<std::uint8_t, 16> random{};
    return CALL(SKF_GenRandom)(device_, random.data(), static_cast<ULONG>(random.size()));
  }

  // Disconnects, waits for the key to be listed again and connects to it.
  void Reconnect() {
    Disconnect(device_);
    device_ = nullptr;
    path_ = AwaitListed(true);
    ASSERT_FALSE(path_.empty());
    device_ = Connect(*key_);
    ASSERT_NE(device_, nullptr);
  }

  HANDLE LoadSm4Key(ULONG alg = SGD_SM4_ECB) {
    std::array<std::uint8_t, 16> key = kSm4Key;
    HANDLE handle = nullptr;
    EXPECT_EQ(CALL(SKF_SetSymmKey)(device_, key.data(), alg, &handle), SAR_OK);
    return handle;
  }

  // SM4-ECB on the key, one call.
  ULONG Encrypt(HANDLE key, std::vector<std::uint8_t> plain, std::vector<std::uint8_t>* out) {
    BLOCKCIPHERPARAM param{};
    if (const ULONG rv = CALL(SKF_EncryptInit)(key, param); rv != SAR_OK) return rv;
    out->assign(plain.size() + 16, 0);
    ULONG size = static_cast<ULONG>(out->size());
    const ULONG rv = CALL(SKF_Encrypt)(key, plain.data(), static_cast<ULONG>(plain.size()), out->data(), &size);
    out->resize(rv == SAR_OK ? size : 0);
    return rv;
  }

  KeyProcess* key_ = nullptr;
  DEVHANDLE device_ = nullptr;
  std::string path_;
};

// The largest command the library builds (a digest of 65,012 bytes fills the 65,024-byte buffer)
// and the largest answers (32 KiB of ciphertext) go through usb-storage and back intact.
TEST_F(UsbKeyTest, TheLargestFramesGoThroughIntact) {
  const std::vector<std::uint8_t> message = ref::RandomBytes(kLargestDigestMessage);
  HANDLE hash = nullptr;
  ASSERT_EQ(CALL(SKF_DigestInit)(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  std::vector<std::uint8_t> in = message;
  Bytes32 digest{};
  ULONG size = static_cast<ULONG>(digest.size());
  ASSERT_EQ(CALL(SKF_Digest)(hash, in.data(), static_cast<ULONG>(in.size()), digest.data(), &size), SAR_OK);
  EXPECT_EQ(digest, ref::Sm3(message));

  HANDLE key = LoadSm4Key();
  for (std::size_t n : {std::size_t{16}, std::size_t{4096}, std::size_t{16384}, kLargestCipherCall}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> plain = ref::RandomBytes(n);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(Encrypt(key, plain, &out), SAR_OK);
    EXPECT_EQ(out, ref::Sm4(true, false, false, kSm4Key, kSm4Key, plain));
  }
  EXPECT_EQ(CALL(SKF_CloseHandle)(key), SAR_OK);
}

// Unbinding the gadget is the key pulled out; binding it again, the key plugged in. The
// device-event wait reports both with the key's node. The time from the unplug command to the
// event is a benchmark figure (BENCH lines), not a condition.
TEST_F(UsbKeyTest, WaitForDevEventReportsRemovalAndArrival) {
  Disconnect(device_);
  device_ = nullptr;
  struct Step {
    const char* command;
    ULONG event;
  };
  for (const Step step : {Step{"unplug", 2}, Step{"plug", 1}}) {
    SCOPED_TRACE(step.command);
    char name[512] = {};
    ULONG length = sizeof name;
    ULONG event = 0;
    std::atomic<bool> done{false};
    Clock::time_point returned{};
    std::thread waiter([&] {
      EXPECT_EQ(CALL(SKF_WaitForDevEvent)(name, &length, &event), SAR_OK);
      returned = Clock::now();
      done = true;
    });
    // The wait takes the present keys first; the change comes after.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point commanded = Clock::now();
    UsbControlOk(step.command);
    const Clock::time_point answered = Clock::now();
    for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      ADD_FAILURE() << "no device event within 60 s of " << step.command;
      while (!done) {
        (void)CALL(SKF_CancelWaitForDevEvent)();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    waiter.join();
    EXPECT_EQ(event, step.event);
    EXPECT_EQ(std::string(name), path_);
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("BENCH %s -> device event: %.0f ms after the command began (command itself %.0f ms)\n",
                step.command, ms(returned - commanded), ms(answered - commanded));
  }
  device_ = Connect(*key_);
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(Random(), SAR_OK);
}

// Pulled out while a command is in flight: the call fails with the transport error, nothing
// hangs, and after the key is plugged in again the next connect works and the image holds what
// the key acknowledged before.
TEST_F(UsbKeyTest, PulledOutMidCommandFailsWithTheTransportErrorAndKeepsWhatWasAcknowledged) {
  HAPPLICATION app = OpenApplication(device_);
  ASSERT_NE(app, nullptr);
  std::string admin = kDefaultAdminPin;
  ULONG retries = 0;
  ASSERT_EQ(CALL(SKF_VerifyPIN)(app, ADMIN_TYPE, admin.data(), &retries), SAR_OK);
  std::string file = "kept";
  std::vector<std::uint8_t> content = ref::RandomBytes(200);
  ASSERT_EQ(CALL(SKF_CreateFile)(app, file.data(), 200, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(CALL(SKF_WriteFile)(app, file.data(), 0, content.data(), 200), SAR_OK);
  const ref::KeyPair pair = ref::GenerateKeyPair();
  ECCPRIVATEKEYBLOB private_blob = PrivateBlob(pair.d);

  HANDLE key = LoadSm4Key();
  struct Operation {
    const char* what;
    std::function<ULONG()> run;
  };
  const std::vector<std::uint8_t> plain = ref::RandomBytes(kLargestCipherCall);
  const Operation operations[] = {
      {"32 KiB encryption",
       [&] {
         std::vector<std::uint8_t> out;
         return Encrypt(key, plain, &out);
       }},
      {"signature",
       [&] {
         std::array<std::uint8_t, 32> digest{};
         ECCSIGNATUREBLOB signature{};
         return CALL(SKF_ExtECCSign)(device_, &private_blob, digest.data(), 32, &signature);
       }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.what);
    // Commands back to back until the key goes; the one in flight then fails.
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    auto last = std::make_shared<std::atomic<ULONG>>(SAR_OK);
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread worker([&, last, ended = std::move(ended)]() mutable {
      ULONG rv = SAR_OK;
      while (!stop && rv == SAR_OK) {
        rv = op.run();
        if (rv == SAR_OK) ++done;
      }
      *last = rv;
      ended.set_value();
    });
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point pulled = Clock::now();
    UsbControlOk("unplug");
    const bool ended_in_time = end.wait_for(kHangBound) == std::future_status::ready;
    stop = true;
    if (!ended_in_time) {
      ADD_FAILURE() << "the command in flight did not end after the key was pulled out";
      worker.detach();
      return;
    }
    worker.join();
    std::printf("BENCH %s pulled out: failed %.0f ms after the unplug command began (after %d done)\n", op.what,
                MsSince(pulled), done.load());
    EXPECT_TRUE(IsTransportError(*last)) << std::hex << *last;
    EXPECT_TRUE(IsTransportError(Random())) << "the handle of a key that is gone";

    UsbControlOk("plug");
    Reconnect();
    app = OpenApplication(device_);
    std::vector<std::uint8_t> read(200);
    ULONG read_size = 200;
    ASSERT_EQ(CALL(SKF_ReadFile)(app, file.data(), 0, 200, read.data(), &read_size), SAR_OK);
    EXPECT_EQ(read, content) << "what was acknowledged before the key was pulled out";
    key = LoadSm4Key();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(Encrypt(key, plain, &out), SAR_OK);
    EXPECT_EQ(out, ref::Sm4(true, false, false, kSm4Key, kSm4Key, plain));
  }
}

// A key that stops answering (its function frozen, still attached) fails the call with the
// transport error after the request bound, not after the driver time-outs of hours; a program
// that comes to the frozen key next ends too, instead of waiting behind the first one's command;
// the key works again once it answers.
TEST_F(UsbKeyTest, AKeyThatStopsAnsweringFailsWithinTheBoundAndRecovers) {
  ASSERT_EQ(setenv("QVSKF_SCSI_TIMEOUT", kRequestBound, 1), 0);
  ASSERT_EQ(Random(), SAR_OK);
  UsbControlOk("freeze");
  Clock::time_point start = Clock::now();
  const std::optional<ULONG> rv = Bounded([this] { return Random(); });
  ASSERT_TRUE(rv.has_value()) << "the call on a frozen key did not end";
  const double failed_ms = MsSince(start);
  EXPECT_TRUE(IsTransportError(*rv)) << std::hex << *rv;
  Disconnect(device_);
  device_ = nullptr;

  // The next program (the bound reaches it through the environment).
  start = Clock::now();
  std::future<Ran> next = std::async(std::launch::async, [this] { return RunProgram({SKFTOOL_PATH, "--key", path_, "info"}); });
  ASSERT_EQ(next.wait_for(kHangBound), std::future_status::ready) << "the next program was held up";
  const Ran info = next.get();
  const double next_ms = MsSince(start);
  EXPECT_EQ(info.status, 1) << info.output;
  EXPECT_NE(info.output.find("TRANSPORT_ERR_"), std::string::npos) << info.output;
  std::printf("BENCH frozen key: the call failed after %.0f ms (bound %s s); the next program's skftool info "
              "failed after %.0f ms\n", failed_ms, kRequestBound, next_ms);

  UsbControlOk("thaw");
  path_ = AwaitListed(true);
  device_ = Connect(*key_);
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(Random(), SAR_OK) << "once it answers again";
  DEVINFO info_blob{};
  EXPECT_EQ(CALL(SKF_GetDevInfo)(device_, &info_blob), SAR_OK);
}

// The exclusive open: a second program is refused with the documented code while this one holds
// the key, and this one keeps working.
TEST_F(UsbKeyTest, ASecondProgramIsRefusedAndTheFirstKeepsWorking) {
  const Ran second = RunProgram({SKFTOOL_PATH, "--key", path_, "info"});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("SAR_MEMORYERR"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("another program holds this key"), std::string::npos) << second.output;
  const Ran listed = RunProgram({SKFTOOL_PATH, "list"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("busy"), std::string::npos) << listed.output;
  EXPECT_EQ(Random(), SAR_OK);
  Disconnect(device_);
  device_ = nullptr;
  const Ran after = RunProgram({SKFTOOL_PATH, "--key", path_, "info"});
  EXPECT_EQ(after.status, 0) << "once this program lets go: " << after.output;
}

// One command's latency through the USB stack (SG_IO, sg, usb-storage, dummy_hcd, the gadget)
// against the same command over a virtual key's socket, in one run (RATIO line).
TEST_F(UsbKeyTest, BenchmarkOneCommandUsbAgainstSocket) {
  const std::string dir = work_dir() + "/socket-keys";
  ASSERT_EQ(setenv("QVSKF_VKEY_DIR", dir.c_str(), 1), 0);
  const std::string image = work_dir() + "/socket.img";
  ASSERT_EQ(RunProgram({SKF_VKEY_PATH, "init", "--image", image}).status, 0);
  pid_t pid = -1;
  std::vector<std::string> words = {SKF_VKEY_PATH, "serve", "--image", image, "--name", "socket", "--exit-with-parent"};
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, SKF_VKEY_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string socket_path;
  for (int i = 0; i < 600 && socket_path.empty(); ++i) {
    for (const std::string& p : kernel_tests::ListedKeys()) {
      if (p.rfind(dir, 0) == 0) socket_path = p;
    }
    if (socket_path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(socket_path.empty()) << "the socket key did not come up";
  DEVHANDLE socket_device = nullptr;
  ASSERT_EQ(CALL(SKF_ConnectDev)(socket_path.data(), &socket_device), SAR_OK);

  constexpr int kRounds = 200;
  auto per_command_us = [](DEVHANDLE device) {
    std::array<std::uint8_t, 16> random{};
    for (int i = 0; i < 10; ++i) (void)CALL(SKF_GenRandom)(device, random.data(), 16);  // warm
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(CALL(SKF_GenRandom)(device, random.data(), 16), SAR_OK);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
  };
  // Interleaved halves, so that a slow moment of the guest falls on both.
  double usb = 0;
  double socket = 0;
  for (int half = 0; half < 2; ++half) {
    usb += per_command_us(device_) / 2;
    socket += per_command_us(socket_device) / 2;
  }
  std::printf("BENCH SKF_GenRandom(16): USB key %.0f us, socket key %.0f us per command\n", usb, socket);
  std::printf("RATIO usb_vs_socket_one_command %.2f\n", usb / socket);
  EXPECT_EQ(CALL(SKF_DisConnectDev)(socket_device), SAR_OK);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace e2e
