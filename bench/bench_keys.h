// bench_keys.h - virtual keys for the benchmark programs: a private virtual-key directory (the
// library finds the keys there through QVSKF_VKEY_DIR), factory images in it, and skf-vkey
// processes serving them. SKF_VKEY_PATH is the skf-vkey program the build made.
#ifndef QVSKF_BENCH_BENCH_KEYS_H
#define QVSKF_BENCH_BENCH_KEYS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qvskf::bench {

[[noreturn]] inline void Die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// Starts skf-vkey with the arguments; its standard output goes to stdout_fd (or nowhere).
inline pid_t SpawnVkey(const std::vector<std::string>& arguments, int stdout_fd = -1) {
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

// The keys' directory, made private (0700) and named in QVSKF_VKEY_DIR for the library and the
// keys alike; removed with everything in it at the end.
class KeyDirectory {
 public:
  KeyDirectory() {
    char pattern[] = "/tmp/qvskf-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Die("cannot make a key directory");
    path_ = pattern;
    setenv("QVSKF_VKEY_DIR", path_.c_str(), 1);
  }
  ~KeyDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One key: a factory image, served while the object is plugged.
class BenchKey {
 public:
  BenchKey(const KeyDirectory& directory, std::string name)
      : name_(std::move(name)), image_(directory.path() + "/" + name_ + ".img"),
        socket_(directory.path() + "/" + name_ + ".sock") {
    const pid_t pid = SpawnVkey({"init", "--image", image_});
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("skf-vkey init failed for " + image_);
    }
  }
  ~BenchKey() { Unplug(); }
  BenchKey(const BenchKey&) = delete;
  BenchKey& operator=(const BenchKey&) = delete;

  // Serves the image; returns once the key says it is plugged in.
  void Plug() {
    if (pid_ > 0) return;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    pid_ = SpawnVkey({"serve", "--image", image_, "--name", name_, "--exit-with-parent"}, out[1]);
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string said;
    while (said.find("plugged in") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    plugged_at_ = std::chrono::steady_clock::now();
    close(out[0]);
    if (said.find("plugged in") == std::string::npos) Die("skf-vkey serve did not plug in " + name_);
  }
  // Pulls the key out (SIGTERM: the key unlinks its socket first) and waits for its end.
  void Unplug() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }
  // When the key said it was plugged in (it says so just after renaming its socket into place).
  std::chrono::steady_clock::time_point plugged_at() const { return plugged_at_; }

 private:
  std::string name_;
  std::string image_;
  std::string socket_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point plugged_at_{};
};

}  // namespace qvskf::bench

#endif  // QVSKF_BENCH_BENCH_KEYS_H
