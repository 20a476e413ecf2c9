// usb_key.cpp - the requests to the guest's root, and the keys the library lists.
#include "support/usb_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/library.h"

namespace kernel_tests {
namespace {

std::string ControlDir() {
  // An unset variable and an empty one both come back as "", which UsbControl answers with "no
  // controller".
  const char* dir = std::getenv("QVSKF_USB_CONTROL");
  return dir == nullptr ? std::string() : std::string(dir);
}

// write may take only part of the text, so each pass resumes at the first byte not yet written.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string UsbControl(const std::string& request) {
  // One request at a time: the answer FIFO is shared.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  const std::string dir = ControlDir();
  if (dir.empty()) return "no controller: QVSKF_USB_CONTROL is not set (run in the guest of tests/kernel/run)";
  // Opening a FIFO write-only waits until some process has it open for reading.
  const int out = open((dir + "/request").c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) return "no controller: " + dir + "/request cannot be opened";
  const bool sent = WriteAll(out, request + "\n");
  close(out);
  if (!sent) return "no controller: the request was not taken";
  // The answer is one line. An end before its newline is the previous answer's writer closing late
  // (the open met it, not this answer's writer): open again and wait for this one.
  for (;;) {
    const int in = open((dir + "/answer").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "no controller: " + dir + "/answer cannot be opened";
    std::string answer;
    char c = 0;
    ssize_t n = 0;
    // After this loop n is 1 only if the newline ended it; 0 means every writer has closed, and a
    // negative n is an error other than EINTR, which is retried.
    while ((n = read(in, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
      if (n != 1) continue;
      if (c == '\n') break;
      answer.push_back(c);
    }
    close(in);
    if (n == 1) return answer;
    if (!answer.empty()) return "no controller: the answer broke off: " + answer;
  }
}

std::string UsbControlOk(const std::string& request) {
  const std::string answer = UsbControl(request);
  // rfind with position 0 matches only at the start, so "0 /dev/sg1" passes and "01" does not. A
  // failed expectation does not return here.
  EXPECT_TRUE(answer == "0" || answer.rfind("0 ", 0) == 0) << request << ": " << answer;
  return answer.size() > 2 ? answer.substr(2) : std::string();
}

std::vector<std::string> ListedKeys() {
  // The first call, without a buffer, only asks for the size; the second fills the list.
  ULONG size = 0;
  if (CALL(SKF_EnumDev)(TRUE, nullptr, &size) != SAR_OK) return {};
  // The two spare zero bytes guarantee an empty string at the end, so the loop below stops even
  // when size is 0.
  std::vector<char> list(size + 2, '\0');
  if (CALL(SKF_EnumDev)(TRUE, list.data(), &size) != SAR_OK) return {};
  std::vector<std::string> paths;
  // Names lie back to back, each with its own NUL: in "a\0b\0\0" p goes from a to b, then to the
  // empty string.
  for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1) paths.emplace_back(p);
  return paths;
}

std::string AwaitListed(bool want_key, int bound_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
  // The list is read at least once, even with a bound of 0. With want_key, two listed keys count
  // as not ready and the wait goes on.
  do {
    const std::vector<std::string> keys = ListedKeys();
    if (want_key && keys.size() == 1) return keys.front();
    if (!want_key && keys.empty()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << (want_key ? "no single key listed" : "the key is still listed") << " after " << bound_s << " s";
  return "";
}

}  // namespace kernel_tests
