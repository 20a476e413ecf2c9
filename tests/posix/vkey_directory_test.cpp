// The virtual-key directory and the peer check: a key is reached only through the directory that
// was checked, never through a link or a directory put in its place, and only when the process
// behind the socket runs as this user.
#include "platform/posix/devices/vkey_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

namespace fs = std::filesystem;
using posix::KeyDirectory;

constexpr uid_t kOtherUid = 65534;

// A fake key: a child process that holds NAME.lock, listens on NAME.sock and greets every
// connection with 01. With `as_uid` it listens with that effective user (its files are still
// created as the caller, so only the peer credentials differ).
class FakeKey {
 public:
  FakeKey(const std::string& dir, const std::string& name, std::optional<uid_t> as_uid = std::nullopt) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      Serve(dir, name, as_uid, ready[1]);
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ok_ = read(ready[0], &byte, 1) == 1 && byte == 'R';
    close(ready[0]);
  }
  ~FakeKey() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeKey(const FakeKey&) = delete;
  FakeKey& operator=(const FakeKey&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void Serve(const std::string& dir, const std::string& name, std::optional<uid_t> as_uid,
                                 int ready) {
    const int lock_fd = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (lock_fd < 0 || fcntl(lock_fd, F_SETLK, &lock) != 0) _exit(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name + ".sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
    // The peer credentials of a listening socket are those of the process that called listen().
    // The real and saved ids stay root, so the key can still reach its directory (fsuid 0).
    if (as_uid) {
      if (setresuid(0, *as_uid, 0) != 0) _exit(1);
      setfsuid(0);
    }
    if (listen(fd, 4) != 0) _exit(1);
    (void)!write(ready, "R", 1);
    close(ready);
    std::vector<int> clients;
    for (;;) {
      const int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      const std::uint8_t accepted = 0x01;
      (void)!write(client, &accepted, 1);
      clients.push_back(client);
    }
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

pid_t PeerPid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : -1;
}

class VkeyDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvskf-posix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    keys_ = root_ + "/keys";
    ASSERT_EQ(mkdir(keys_.c_str(), 0700), 0);
    setenv("QVSKF_VKEY_DIR", keys_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QVSKF_VKEY_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  [[nodiscard]] std::vector<std::string> VirtualKeys() const {
    std::vector<std::string> keys;
    for (const std::string& path : EnumerateKeyPaths(16)) {
      if (path.rfind("/dev/", 0) != 0) keys.push_back(path);
    }
    return keys;
  }

  std::string root_;
  std::string keys_;
};

TEST(PeerCheck, OnlyAPeerOfTheGivenUserPasses) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(posix::PeerRunsAs(pair[0], geteuid()));
  EXPECT_FALSE(posix::PeerRunsAs(pair[0], geteuid() + 1));
  close(pair[0]);
  close(pair[1]);
  // Not a connected socket at all.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(posix::PeerRunsAs(fd, geteuid()));
  close(fd);
}

TEST_F(VkeyDirectoryTest, ARunningKeyOfThisUserIsListedAndOpened) {
  FakeKey key(keys_, "k");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(VirtualKeys(), std::vector<std::string>{keys_ + "/k.sock"});
  const DeviceHandle handle = OpenDevice((keys_ + "/k.sock").c_str());
  ASSERT_NE(handle, kNoDevice);
  EXPECT_EQ(PeerPid(handle), key.pid());
  CloseDevice(handle);
}

TEST_F(VkeyDirectoryTest, ADirectoryReachedThroughALinkIsRefused) {
  FakeKey key(keys_, "k");
  ASSERT_TRUE(key.ok());
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(keys_.c_str(), link.c_str()), 0);
  setenv("QVSKF_VKEY_DIR", link.c_str(), 1);
  EXPECT_TRUE(VirtualKeys().empty());
  EXPECT_EQ(OpenDevice((link + "/k.sock").c_str()), kNoDevice);
  EXPECT_FALSE(KeyDirectory::OpenPath(link).has_value());
}

TEST_F(VkeyDirectoryTest, ADirectoryOpenToOthersIsRefused) {
  FakeKey key(keys_, "k");
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(chmod(keys_.c_str(), 0750), 0);
  EXPECT_TRUE(VirtualKeys().empty());
  EXPECT_EQ(OpenDevice((keys_ + "/k.sock").c_str()), kNoDevice);
}

TEST_F(VkeyDirectoryTest, ADirectorySwappedAfterTheCheckIsNotFollowed) {
  FakeKey genuine(keys_, "k");
  ASSERT_TRUE(genuine.ok());
  std::optional<KeyDirectory> dir = KeyDirectory::OpenPath(keys_);
  ASSERT_TRUE(dir.has_value());
  // After the check, the directory's name is made to lead elsewhere: the genuine directory moves
  // away and a link to another directory, with a key of the same name, takes its place.
  const std::string other = root_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  FakeKey impostor(other, "k");
  ASSERT_TRUE(impostor.ok());
  ASSERT_EQ(rename(keys_.c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), keys_.c_str()), 0);

  EXPECT_EQ(dir->RunningKeys(), std::vector<std::string>{"k.sock"});
  const int fd = dir->Connect("k.sock");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PeerPid(fd), genuine.pid()) << "the connection reached the directory that was checked";
  close(fd);
  // A fresh look at the name finds a link and uses nothing behind it.
  EXPECT_EQ(OpenDevice((keys_ + "/k.sock").c_str()), kNoDevice);
}

TEST_F(VkeyDirectoryTest, AKeyRunningAsAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "a process of another user can only be made by root";
  FakeKey control(keys_, "mine");
  FakeKey stranger(keys_, "theirs", kOtherUid);
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(stranger.ok());
  const DeviceHandle mine = OpenDevice((keys_ + "/mine.sock").c_str());
  EXPECT_NE(mine, kNoDevice);
  CloseDevice(mine);
  // Its socket and lock are this user's files; only the process behind the socket differs.
  EXPECT_EQ(OpenDevice((keys_ + "/theirs.sock").c_str()), kNoDevice);
}

}  // namespace
}  // namespace qvskf::platform
