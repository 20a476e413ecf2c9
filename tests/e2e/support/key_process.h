// key_process.h - real skf-vkey processes for the tests: make images, plug keys in, pull them out,
// kill them, present fingers.
#ifndef VKEY_E2E_KEY_PROCESS_H
#define VKEY_E2E_KEY_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// Runs skf-vkey with the arguments and waits for it; returns its exit status (or -1).
int RunVkey(const std::string& arguments_line);

class KeyProcess {
 public:
  KeyProcess(std::string key_dir, std::string name, std::string image)
      : key_dir_(std::move(key_dir)), name_(std::move(name)), image_(std::move(image)) {}
  ~KeyProcess() { Stop(); }
  KeyProcess(const KeyProcess&) = delete;
  KeyProcess& operator=(const KeyProcess&) = delete;

  // Options added to the next Start's `serve` (the fault tests' test-only options).
  void set_serve_options(std::vector<std::string> options) { serve_options_ = std::move(options); }
  // Starts `skf-vkey serve` and waits until its socket is there. False when it did not come up.
  bool Start();
  // SIGTERM and wait: the key is pulled out cleanly.
  void Stop();
  // SIGKILL and wait: the key dies mid-whatever.
  void Kill();
  bool running() const { return pid_ > 0; }

  // The key path the library lists for this key.
  std::string path() const { return key_dir_ + "/" + name_ + ".sock"; }
  const std::string& name() const { return name_; }
  const std::string& image() const { return image_; }

 private:
  std::string key_dir_;
  std::string name_;
  std::string image_;
  std::vector<std::string> serve_options_;
  pid_t pid_ = -1;
};

}  // namespace e2e

#endif  // VKEY_E2E_KEY_PROCESS_H
