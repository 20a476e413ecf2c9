// skftool_secret_memory_test.cpp - secrets are not left in skftool's memory once used: a PIN typed
// at the prompt, a PIN given with --pin and an SM4 key read from --key-file (while the command goes
// on, here reading its input from a pipe after the secret was used, no writable mapping of the
// process holds the secret's bytes); and a prompt interrupted by a signal leaves the terminal's
// echo on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

constexpr char kTypedPin[] = "Qv7#pin9";

// Reads the terminal until `what` has been shown (or 20 seconds have passed).
bool ReadUntil(int master, const std::string& what, std::string& shown) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shown.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown.find(what) != std::string::npos;
}

std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The writable mappings of the process that hold `needle`, as their lines of /proc/PID/maps.
// Mappings of a GiB or more are passed over: they are reservations (the address sanitizer's
// shadow memory, terabytes of it), not the program's heap or stack.
std::vector<std::string> MappingsHolding(pid_t pid, const std::string& needle) {
  constexpr unsigned long kLargest = 1ul << 30;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::string> found;
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {"cannot open /proc/PID/mem"};
  std::istringstream maps(ProcFile(pid, "maps"));
  std::string line;
  std::string bytes(kPiece + needle.size(), '\0');
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w' ||
        end - start >= kLargest) {
      continue;
    }
    // In pieces that overlap by the needle's length, so that none is missed at a piece's edge.
    for (unsigned long at = start; at < end; at += kPiece) {
      const std::size_t want = std::min<unsigned long>(kPiece + needle.size(), end - at);
      const ssize_t n = pread(mem, bytes.data(), want, static_cast<off_t>(at));
      if (n > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)).find(needle) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  close(mem);
  return found;
}

// Starts skftool in a session of its own whose controlling terminal is a new pty (standard input
// and error on it, standard output to /dev/null): it prompts there. `master` is the pty's other
// end. -1 when it could not start.
pid_t SpawnOnTerminal(std::vector<std::string> argv_strings, const std::string& key_dir, int& master,
                      std::vector<std::string> env_strings = {}) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const std::string terminal = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string dir = "QVSKF_VKEY_DIR=" + key_dir;
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {dir.data()};
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv_strings.front().c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Waits (up to 20 seconds) until the process waits in a read from a pipe. (The kernel names the
// wait pipe_read, or anon_pipe_read.)
bool WaitUntilReadingPipe(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ProcFile(pid, "wchan").find("pipe_read") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ProcFile(pid, "wchan").find("pipe_read") != std::string::npos;
}

TEST_F(SkftoolTest, APinTypedAtThePromptIsNotLeftInMemoryOnceUsed) {
  const std::string path = AddKey("memory");
  ASSERT_EQ(Skftool({"keygen", "c"}, {{"QVSKF_PIN", kFactoryPin}}).exit_code, 0);
  ASSERT_EQ(Skftool({"pin", "change"}, {{"QVSKF_PIN", kFactoryPin}, {"QVSKF_NEW_PIN", kTypedPin}}).exit_code, 0);
  ASSERT_EQ(mkfifo(Path("message").c_str(), 0600), 0);

  int master = -1;
  const pid_t pid = SpawnOnTerminal(
      {SKFTOOL_PATH, "--key", path, "sign", "c", "-i", Path("message"), "-o", Path("sig")}, key_dir(), master);
  ASSERT_GT(pid, 0);
  const int message = open(Path("message").c_str(), O_WRONLY | O_CLOEXEC);  // skftool opens it first
  std::string shown;
  EXPECT_TRUE(ReadUntil(master, "User PIN: ", shown)) << shown;
  const std::string typed = std::string(kTypedPin) + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The PIN verified, skftool waits for the message.
  EXPECT_TRUE(WaitUntilReadingPipe(pid)) << shown;
  const std::vector<std::string> holding = MappingsHolding(pid, kTypedPin);
  EXPECT_TRUE(holding.empty()) << "the PIN is still in " << holding.size() << " mappings, the first: " << holding[0];

  ASSERT_EQ(write(message, "signed\n", 7), 7);
  close(message);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
}

// A secret given on the command line (--pin) or in a file (--key-file): once used, while the
// command reads its input from a pipe, neither the parser's storage nor the argument area nor a
// buffer of the file read holds it.
TEST_F(SkftoolTest, SecretsFromTheCommandLineAndKeyFilesAreNotLeftInMemoryOnceUsed) {
  const std::string path = AddKey("given");
  ASSERT_EQ(Skftool({"keygen", "c"}, {{"QVSKF_PIN", kFactoryPin}}).exit_code, 0);
  ASSERT_EQ(Skftool({"pin", "change"}, {{"QVSKF_PIN", kFactoryPin}, {"QVSKF_NEW_PIN", kTypedPin}}).exit_code, 0);
  constexpr char kKeyText[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  WriteFile("sm4.key", std::string(kKeyText) + "\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;  // after the program and --key; "@in" is the pipe
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"--pin before the command", {"--pin", kTypedPin, "sign", "c", "-i", "@in", "-o", Path("sig")}, kTypedPin},
      {"--pin=PIN after the command", {"sign", "c", std::string("--pin=") + kTypedPin, "-i", "@in"}, kTypedPin},
      {"--key-file, SM4 on the host",
       {"sm4", "-e", "-m", "ecb", "--key-file", Path("sm4.key"), "-i", "@in", "-o", Path("sm4.out")},
       kKeyText},
      {"--key-file, a session key on the key", {"mac", "--key-file", Path("sm4.key"), "-i", "@in"}, kKeyText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string pipe = Path(std::string("in-") + std::to_string(&c - cases.data()));
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> argv = {SKFTOOL_PATH, "--key", path};
    for (const std::string& a : c.args) argv.push_back(a == "@in" ? pipe : a);
    int master = -1;
    const pid_t pid = SpawnOnTerminal(argv, key_dir(), master);
    ASSERT_GT(pid, 0);
    const int input = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // skftool opens it first
    EXPECT_TRUE(WaitUntilReadingPipe(pid));
    const std::vector<std::string> holding = MappingsHolding(pid, c.secret);
    EXPECT_TRUE(holding.empty()) << "the secret is still in " << holding.size() << " mappings, the first: "
                                 << holding[0];
    ASSERT_EQ(write(input, "signed\n", 7), 7);
    close(input);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Interrupted at the prompt (Ctrl-C, or a SIGTERM or SIGHUP), skftool ends by that signal as
// before, with the terminal as it found it: echo on again.
TEST_F(SkftoolTest, AnInterruptedPromptLeavesTheTerminalsEchoOn) {
  const std::string path = AddKey("prompt");
  for (const char* how : {"ctrl-c", "SIGTERM", "SIGHUP"}) {
    SCOPED_TRACE(how);
    int master = -1;
    const pid_t pid = SpawnOnTerminal({SKFTOOL_PATH, "--key", path, "pin", "verify"}, key_dir(), master);
    ASSERT_GT(pid, 0);
    std::string shown;
    EXPECT_TRUE(ReadUntil(master, "User PIN: ", shown)) << shown;
    termios during{};
    ASSERT_EQ(tcgetattr(master, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the PIN is not echoed";
    int expected = SIGINT;
    if (std::string(how) == "ctrl-c") {
      ASSERT_EQ(write(master, "\x03", 1), 1);
    } else {
      expected = std::string(how) == "SIGTERM" ? SIGTERM : SIGHUP;
      kill(pid, expected);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == expected) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal was left without echo";
    close(master);
  }
}

}  // namespace
}  // namespace skftool_e2e
