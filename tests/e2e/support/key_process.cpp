// key_process.cpp - spawning and stopping skf-vkey.
#include "support/key_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// Starts skf-vkey; its standard output goes to stdout_fd (or nowhere, for -1).
pid_t Spawn(const std::vector<std::string>& arguments, int stdout_fd = -1) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SKF_VKEY_PATH));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, SKF_VKEY_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int RunVkey(const std::string& arguments_line) {
  const pid_t pid = Spawn(Split(arguments_line));
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool KeyProcess::Start() {
  if (pid_ > 0) return true;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  // --exit-with-parent: a test that aborts (a sanitizer report, a crash) takes its keys with it,
  // so nothing keeps the test's output open after it is gone.
  std::vector<std::string> arguments = {"serve", "--image", image_, "--name", name_, "--exit-with-parent"};
  arguments.insert(arguments.end(), serve_options_.begin(), serve_options_.end());
  pid_ = Spawn(arguments, out[1]);
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return false;
  }
  // The key says so on its standard output once its socket is in place (a socket file left by a
  // killed key does not count).
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string said;
  bool plugged = false;
  while (!plugged && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // it exited
    said.append(buffer, static_cast<std::size_t>(n));
    plugged = said.find("plugged in") != std::string::npos;
  }
  close(out[0]);
  if (!plugged) Kill();
  return plugged;
}

void KeyProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A key pulled out ends with 0. Anything else is a fault of the key: in the sanitizer builds it
  // is LeakSanitizer's exit code (23) after a leak report, on the key's standard error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "skf-vkey " << name_ << " did not end cleanly when pulled out: "
                  << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)));
  }
}

void KeyProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace e2e
