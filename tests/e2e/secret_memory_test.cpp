// Secrets left behind in a host's memory: a host loads the library as an application would and runs
// a session against a virtual key (connect, open, verify the PIN, load a session key, encrypt,
// close, disconnect); after every step no writable mapping of the host (heap, stacks, data) holds
// the PIN or the session key, although both passed through the library. The host wipes its own
// copies right after the call that took them.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/e2e_fixture.h"
#include "support/process_memory.h"

extern char** environ;

namespace e2e {
namespace {

using SecretMemoryTest = VkeyTest;

constexpr char kDistinctivePin[] = "Qv9!pIn#72";
constexpr char kSessionKey[] = "Sk#4Lq!9zR2w%Te7";  // 16 bytes, the key itself

// The host's standard input and output, and its process.
class Host {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = SECRET_HOST_PATH, library = QVSKF_LIBRARY_PATH;
    char* argv[] = {program.data(), library.data(), nullptr};
    const bool spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
    if (!spawned) pid_ = -1;
    return spawned;
  }

  // The next line the host writes, without its newline; empty when it ends or 30 s pass first.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_host_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(from_host_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }

  bool Send(const std::string& bytes) {
    return write(to_host_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The host's exit status once it has ended (killed if it is still there).
  int Finish() {
    if (to_host_ >= 0) close(to_host_);
    if (from_host_ >= 0) close(from_host_);
    to_host_ = from_host_ = -1;
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

  ~Host() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Finish();
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
};

TEST_F(SecretMemoryTest, NeitherThePinNorTheSessionKeyStaysInTheHostAfterAnyStep) {
  REQUIRE_EXPORTS("SKF_ChangePIN", "SKF_VerifyPIN", "SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt");
  KeyProcess& key = AddKey("secrets");
  {
    // A user PIN whose bytes are found nowhere else.
    DEVHANDLE device = Connect(key);
    HAPPLICATION app = OpenApplication(device);
    std::string old_pin = kDefaultUserPin, new_pin = kDistinctivePin;
    ULONG retries = 0;
    ASSERT_EQ(CALL(SKF_ChangePIN)(app, USER_TYPE, old_pin.data(), new_pin.data(), &retries), SAR_OK);
    ASSERT_EQ(CALL(SKF_CloseApplication)(app), SAR_OK);
    Disconnect(device);  // the host opens the key exclusively
  }

  Host host;
  ASSERT_TRUE(host.Start());
  const std::string pin = kDistinctivePin;
  const std::string session_key(kSessionKey, 16);
  // What the host is sent after each step: the go-ahead, then the secret of the next step.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"connect", "g"},
      {"open-application", "g" + std::string(1, static_cast<char>(pin.size())) + pin},
      {"verify-pin", "g" + session_key},
      {"set-session-key", "g"},
      {"encrypt", "g"},
      {"close-session-key", "g"},
      {"pin-info", "g"},
      {"close-application", "g"},
      {"disconnect", "g"},
  };
  for (const auto& [step, reply] : steps) {
    SCOPED_TRACE(step);
    const std::string line = host.ReadLine();
    ASSERT_EQ(line, "STEP " + step + " 0");
    for (const auto& [what, secret] : {std::pair{"the PIN", &pin}, std::pair{"the session key", &session_key}}) {
      const std::vector<std::string> holding = MappingsHolding(host.pid(), *secret);
      EXPECT_TRUE(holding.empty()) << what << " is in " << holding.size() << " mappings after " << step
                                   << ", the first: " << (holding.empty() ? "" : holding[0]);
    }
    ASSERT_TRUE(host.Send(reply));
  }
  const int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace e2e
