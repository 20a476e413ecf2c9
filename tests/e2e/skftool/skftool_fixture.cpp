// skftool_fixture.cpp - spawning skf-vkey, skftool and openssl.
#include "skftool_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs the key program, skftool and openssl as child processes for the tests, in a temporary
// directory made for each test. AddKey leaves a key serving in the background, while Run, which
// the other launchers go through, waits for its child and returns its exit code and output. Every
// child gets an environment built by EnvironmentFor, so settings of whoever runs the tests do not
// leak in. TearDown lets go of the held connection, stops the keys and only then removes the
// directory.
extern char** environ;

namespace skftool_e2e {
namespace {

constexpr auto kKeyStartTimeout = std::chrono::seconds(10);

// Variables a run must not inherit from whoever runs the tests.
constexpr const char* kDroppedVariables[] = {"QVSKF_PIN", "QVSKF_NEW_PIN", "QVSKF_ADMIN_PIN", "QVSKF_USER_PIN",
                                             "QVSKF_DEVAUTH_KEY", "QVSKF_SM4_KEY", "QVSKF_VKEY_DIR"};

// Copies the current environment without the dropped variables and without those in extra, then
// appends extra. A variable that is overridden thus appears once, with the new value, and a
// dropped one can still be set on purpose.
std::vector<std::string> EnvironmentFor(const Environment& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = extra.count(name) != 0;
    for (const char* d : kDroppedVariables) dropped = dropped || name == d;
    if (!dropped) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The result points into the strings' own buffers, so the vector must stay alive and unchanged
// until the spawn is done. The null pointer at the end is what argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The same length and seed give the same bytes, so a failure can be repeated. Every seventh byte
// is forced: NUL at 0, newline at 7, NUL at 14, which upsets code that treats the data as text or
// lines.
std::string BinaryBytes(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(i % 7 == 0 ? (i % 14 == 0 ? '\0' : '\n') : (state >> 16) & 0xFF);
  }
  return bytes;
}

void SkftoolTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "skftool-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  work_dir_ = pattern;
  key_dir_ = work_dir_ + "/keys";
}

void SkftoolTest::TearDown() {
  ReleaseKey();
  StopKeys();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

// Creates the image, starts the server and waits for its announcement, so the socket path returned
// can be used at once. If the pipe or the spawn fails the result is empty; a key that never
// announces itself is recorded as a test failure.
std::string SkftoolTest::AddKey(const std::string& name) {
  const std::string image = Path(name + ".img");
  const RunResult init = Run(SKF_VKEY_PATH, {"init", "--image", image}, {{"QVSKF_VKEY_DIR", key_dir_}});
  EXPECT_EQ(init.exit_code, 0) << init.err;

  int out[2];
  // Close-on-exec keeps both pipe ends out of the key process; only the copy that dup2 makes on
  // its stdout stays open there.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> argv_strings = {SKF_VKEY_PATH, "serve", "--image", image, "--name", name};
  std::vector<std::string> env_strings = EnvironmentFor({{"QVSKF_VKEY_DIR", key_dir_}});
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, SKF_VKEY_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the read below would never see end of file if the key died
  // early.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start skf-vkey";
    return {};
  }
  // Recorded before the wait, so StopKeys also ends a key that never got as far as announcing
  // itself.
  keys_.push_back(pid);
  // The key says so once its socket is in place.
  const auto deadline = std::chrono::steady_clock::now() + kKeyStartTimeout;
  std::string said;
  // The text is collected because the words may arrive split over two reads, and the short poll
  // lets the deadline be checked again while nothing comes.
  while (said.find("plugged in") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  EXPECT_NE(said.find("plugged in"), std::string::npos) << "key " << name << " did not start: " << said;
  return key_dir_ + "/" + name + ".sock";
}

// Occupies the key by keeping a greeted connection open until ReleaseKey. Any earlier hold is
// given up first, and a greeting other than 0x01 counts as failure.
bool SkftoolTest::HoldKey(const std::string& path) {
  ReleaseKey();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL: with the 108 bytes Linux gives sun_path, 107
  // characters are the most that fit.
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  char greeting = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || read(fd, &greeting, 1) != 1 ||
      greeting != 0x01) {
    close(fd);
    return false;
  }
  held_ = fd;
  return true;
}

// Resetting held_ to -1 makes a second call harmless, so HoldKey and TearDown can both call this
// unconditionally.
void SkftoolTest::ReleaseKey() {
  if (held_ >= 0) close(held_);
  held_ = -1;
}

// Each key is waited for after its signal, so none is still running or left as a zombie when the
// directory is removed.
void SkftoolTest::StopKeys() {
  for (pid_t pid : keys_) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  keys_.clear();
}

// Output goes to files, not pipes, so a child that prints a lot cannot block while the parent only
// waits. The run counter gives each call its own pair of files. The program must be a path, as
// posix_spawn does not search PATH.
RunResult SkftoolTest::Run(const std::string& program, const std::vector<std::string>& args,
                           const Environment& env) {
  const int run = runs_++;
  const std::string out_path = Path("run" + std::to_string(run) + ".out");
  const std::string err_path = Path("run" + std::to_string(run) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // no controlling terminal: no prompt
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = EnvironmentFor(env);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  pid_t pid = -1;
  RunResult result;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return result;
  int status = 0;
  struct rusage usage {};
  // A child ended by a signal leaves exit_code at its default, as a failed spawn does.
  if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // wait4 reports the usage of this one child; on Linux ru_maxrss is in kilobytes.
  result.max_rss_kb = usage.ru_maxrss;
  result.out = ReadFile("run" + std::to_string(run) + ".out");
  result.err = ReadFile("run" + std::to_string(run) + ".err");
  return result;
}

RunResult SkftoolTest::Skftool(const std::vector<std::string>& args, const Environment& env) {
  Environment all = env;
  // emplace does not overwrite, so a test that passes its own QVSKF_VKEY_DIR keeps it.
  all.emplace("QVSKF_VKEY_DIR", key_dir_);
  return Run(SKFTOOL_PATH, args, all);
}

RunResult SkftoolTest::SkftoolWithPin(const std::vector<std::string>& args) {
  return Skftool(args, {{"QVSKF_PIN", kFactoryPin}});
}

RunResult SkftoolTest::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                  const Environment& env) {
  Environment all = env;
  all.emplace("QVSKF_VKEY_DIR", key_dir_);
  return Run(program, args, all);
}

// The command is fixed at build time, and an empty one means there is no openssl to run, so tests
// should ask here before calling Openssl.
bool SkftoolTest::HaveOpenssl() { return std::strlen(OPENSSL_COMMAND) > 0; }

RunResult SkftoolTest::Openssl(const std::vector<std::string>& args) { return Run(OPENSSL_COMMAND, args, {}); }

void SkftoolTest::WriteFile(const std::string& name, const std::string& bytes) const {
  std::ofstream out(Path(name), std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << "cannot write " << name;
}

// A file that cannot be opened reads as an empty string, with no failure recorded.
std::string SkftoolTest::ReadFile(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace skftool_e2e
