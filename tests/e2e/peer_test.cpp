// The key serves only processes of its own user: a connection from another user's process is
// closed without the greeting, and the key stays free for its user.
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using PeerTest = VkeyTest;

constexpr uid_t kOtherUid = 65534;

// What a connection to the socket at `path` gets first: the greeting byte, -1 for end of file,
// -2 when nothing came within the bound, -3 when it could not connect.
int FirstByte(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -3;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return -2;
  std::uint8_t byte = 0;
  const ssize_t n = read(fd, &byte, 1);
  close(fd);
  return n == 1 ? byte : -1;
}

TEST_F(PeerTest, AProcessOfAnotherUserIsNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "a process of another user can only be made by root";
  KeyProcess& key = AddKey("peer");
  const pid_t child = fork();
  if (child == 0) {
    // The peer credentials are the effective ids at connect(); the file-system id stays root so
    // that the stranger can reach the socket in the 0700 directory at all.
    if (setresuid(0, kOtherUid, 0) != 0) _exit(100);
    setfsuid(0);
    const int first = FirstByte(key.path());
    _exit(first == -1 ? 0 : first < 0 ? 100 - first : 50 + first);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: closed without a greeting; 51: greeted as a host (01); 50: busy";
  // The key's own user is served, and the key was not left held by the stranger.
  DEVHANDLE device = Connect(key);
  ASSERT_NE(device, nullptr);
  BYTE random[8] = {};
  EXPECT_EQ(CALL(SKF_GenRandom)(device, random, sizeof random), SAR_OK);
}

}  // namespace
}  // namespace e2e
