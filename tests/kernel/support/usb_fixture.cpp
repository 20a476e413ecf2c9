// usb_fixture.cpp - the end-to-end suite's fixture (tests/e2e/support/e2e_fixture.h) and key
// processes (key_process.h) for the virtual key as a USB device: the same test sources, built
// with these definitions instead of the socket ones, run against /dev/sgN in the test guest.
//
// A key is one skf-vkey serve --usb that the guest's root starts on the test's image (one at a
// time: the guest has one UDC); Stop and Kill end it as for a socket key, and the library finds
// it through sysfs, as a real key, wherever the fixture's key path would point.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/e2e_fixture.h"
#include "support/usb_key.h"

extern char** environ;

namespace e2e {
namespace {

int SpawnVkey(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SKF_VKEY_PATH));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, SKF_VKEY_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int g_running_keys = 0;

}  // namespace

// `init` makes the image here, as the tester; `finger --name N present F` goes to the key's
// process through the guest's root. Nothing else is asked of skf-vkey by the tests built here.
int RunVkey(const std::string& arguments_line) {
  std::istringstream in(arguments_line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty() && words[0] == "init") return SpawnVkey(words);
  if (words.size() == 5 && words[0] == "finger" && words[3] == "present") {
    return kernel_tests::UsbControl("finger " + words[4]) == "0" ? 0 : 1;
  }
  ADD_FAILURE() << "skf-vkey " << arguments_line << ": not available for the USB key";
  return -1;
}

bool KeyProcess::Start() {
  if (pid_ > 0) return true;
  if (g_running_keys > 0) {
    ADD_FAILURE() << "one USB key at a time: the guest has one UDC";
    return false;
  }
  const std::string answer = kernel_tests::UsbControl("serve " + image_ + " " + name_);
  if (answer.rfind("0 /dev/sg", 0) != 0) {
    ADD_FAILURE() << "the USB key " << name_ << " did not come up: " << answer;
    return false;
  }
  pid_ = 1;  // running (the process is the guest root's)
  ++g_running_keys;
  return true;
}

void KeyProcess::Stop() {
  if (pid_ <= 0) return;
  pid_ = -1;
  --g_running_keys;
  const std::string answer = kernel_tests::UsbControl("stop");
  // A key pulled out ends with 0, as over the socket.
  if (answer != "0") ADD_FAILURE() << "skf-vkey " << name_ << " did not end cleanly when pulled out: " << answer;
}

void KeyProcess::Kill() {
  if (pid_ <= 0) return;
  pid_ = -1;
  --g_running_keys;
  EXPECT_EQ(kernel_tests::UsbControl("kill"), "0");
}

DEVHANDLE VkeyTest::Connect(const KeyProcess& key) {
  DEVHANDLE device = nullptr;
  std::string path = key.running() ? kernel_tests::AwaitListed(true) : key.path();
  // A key just plugged in is listed (sysfs) before udev has given its node the rule's group.
  ULONG rv = CALL(SKF_ConnectDev)(path.data(), &device);
  for (int i = 0; i < 300 && rv == SAR_FILEERR && key.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rv = CALL(SKF_ConnectDev)(path.data(), &device);
  }
  EXPECT_EQ(rv, SAR_OK) << path;
  if (device != nullptr) connected_.push_back(device);
  return device;
}

}  // namespace e2e
