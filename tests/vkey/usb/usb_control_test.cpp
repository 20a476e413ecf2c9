// The USB key's control socket, both ends in one process: a command reaches the key's handler and
// its answer comes back; a key that is not running, and a stale socket, are told apart; the
// strings the gadget gets from the card image stay printable and within a USB string's size.
#include "usb/usb_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "usb/gadget_configfs.h"

namespace vkey::test {
namespace {

class UsbControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vkey_usb_control_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(UsbControlTest, ACommandReachesTheKeyAndItsAnswerComesBack) {
  usb::UsbControl control;
  std::string error;
  ASSERT_TRUE(control.Open(dir_, "k1", &error)) << error;
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/k1.usb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const std::string word : {"freeze", "bogus"}) {
    SCOPED_TRACE(word);
    std::string heard;
    std::thread key([&] {
      pollfd p{control.fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1);
      control.ServeOne([&](const std::string& command) {
        heard = command;
        return command == "freeze" ? std::string("ok") : "error: unknown command " + command;
      });
    });
    std::string reply;
    EXPECT_TRUE(usb::SendUsbCommand(dir_, "k1", word, &reply, &error)) << error;
    key.join();
    EXPECT_EQ(heard, word);
    EXPECT_EQ(reply, word == "freeze" ? "ok" : "error: unknown command bogus");
  }
}

TEST_F(UsbControlTest, NoRunningKeyIsAnErrorAndAStaleSocketIsReplaced) {
  std::string reply;
  std::string error;
  EXPECT_FALSE(usb::SendUsbCommand(dir_, "k1", "plug", &reply, &error));
  EXPECT_NE(error.find("no USB key named k1"), std::string::npos) << error;

  // A socket left by a killed run: nobody listens on it, and a new key replaces it.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/k1.usb";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  EXPECT_FALSE(usb::SendUsbCommand(dir_, "k1", "plug", &reply, &error));
  usb::UsbControl control;
  EXPECT_TRUE(control.Open(dir_, "k1", &error)) << error;

  // Anything else in its place is left alone.
  usb::UsbControl other;
  ASSERT_EQ(mkdir((dir_ + "/k2.usb").c_str(), 0700), 0);
  EXPECT_FALSE(other.Open(dir_, "k2", &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

TEST(UsbStringTest, CardTextBecomesAPrintableUsbString) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "QVSKF VKEY", "QVSKF VKEY"},
      {"newline and control bytes", std::string("AB\ncd\x01\x7f", 7), "AB_cd__"},
      {"high bytes", "\xE4\xB8\xAD", "___"},
      {"empty: the fallback", "", "fallback"},
      {"only spaces: the fallback", "   ", "fallback"},
      {"trailing spaces dropped", "KEY  ", "KEY"},
      {"cut to 126", std::string(300, 'x'), std::string(126, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb::UsbString(c.text, "fallback"), c.expected);
  }
}

}  // namespace
}  // namespace vkey::test
