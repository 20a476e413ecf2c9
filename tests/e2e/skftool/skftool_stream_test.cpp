// skftool_stream_test.cpp - a 200 MiB input through SM4 with a session key and through SM3 on the
// key, in pieces: the results equal OpenSSL's, and skftool's peak memory stays far below the
// size of the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

constexpr std::size_t kFileSize = std::size_t{200} << 20;
// The bound is checked in builds without the address sanitizer only: under it the peak grows
// with the number of card commands (about 270 MiB here, whatever the quarantine size), from the
// sanitizer's own keeping of the library's per-command buffers; without it the peak stays near
// 6 MiB for the whole file.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
constexpr long kMaxRssKb = 32 * 1024;

std::string FirstWord(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

TEST_F(SkftoolTest, A200MiBInputStreamsThroughSm4AndSm3WithBoundedMemory) {
  if (!HaveOpenssl()) GTEST_SKIP() << "no openssl command";
  AddKey("stream");
  {
    std::ofstream out(Path("big"), std::ios::binary);
    const std::string chunk = BinaryBytes(1u << 20, 5);
    for (std::size_t written = 0; written < kFileSize; written += chunk.size()) out << chunk;
    out << "tail";  // not a whole block
    ASSERT_TRUE(out.good());
  }
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string iv = "0f0e0d0c0b0a09080706050403020100";
  WriteFile("key", key);

  RunResult encrypted =
      Skftool({"encrypt", "--sm4", "--key-file", Path("key"), "--iv", iv, "-i", Path("big"), "-o", Path("big.key")});
  ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
  EXPECT_EQ(encrypted.err, "") << "no progress bar without a terminal";
  if (kMeasureMemory) {
    EXPECT_LT(encrypted.max_rss_kb, kMaxRssKb);
  }
  std::printf("peak RSS of skftool: SM4 encryption %ld KiB", encrypted.max_rss_kb);
  ASSERT_EQ(
      Openssl({"enc", "-sm4-cbc", "-K", key, "-iv", iv, "-in", Path("big"), "-out", Path("big.openssl")}).exit_code, 0);
  const RunResult mine = Openssl({"dgst", "-sm3", "-r", Path("big.key")});
  const RunResult theirs = Openssl({"dgst", "-sm3", "-r", Path("big.openssl")});
  EXPECT_EQ(FirstWord(mine.out), FirstWord(theirs.out)) << "the ciphertexts differ";

  RunResult decrypted = Skftool(
      {"decrypt", "--sm4", "--key-file", Path("key"), "--iv", iv, "-i", Path("big.openssl"), "-o", Path("big.back")});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  if (kMeasureMemory) {
    EXPECT_LT(decrypted.max_rss_kb, kMaxRssKb);
  }
  std::printf(", decryption %ld KiB", decrypted.max_rss_kb);

  RunResult digest = Skftool({"digest", "-i", Path("big")});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  if (kMeasureMemory) {
    EXPECT_LT(digest.max_rss_kb, kMaxRssKb);
  }
  std::printf(", SM3 %ld KiB (the file: %zu KiB)\n", digest.max_rss_kb, kFileSize / 1024);
  const RunResult plain = Openssl({"dgst", "-sm3", "-r", Path("big")});
  EXPECT_EQ(digest.out, FirstWord(plain.out) + "\n");
  EXPECT_EQ(FirstWord(Openssl({"dgst", "-sm3", "-r", Path("big.back")}).out), FirstWord(plain.out));
}

// With standard error on a terminal, a large input shows a progress bar there, ending at 100%;
// standard output (the digest) is unchanged.
TEST_F(SkftoolTest, AProgressBarShowsOnATerminalOnly) {
  AddKey("bar");
  {
    std::ofstream out(Path("input"), std::ios::binary);
    out << BinaryBytes(std::size_t{5} << 20, 9);
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, Path("digest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  std::string dir = "QVSKF_VKEY_DIR=" + key_dir();
  std::vector<std::string> argv_strings = {SKFTOOL_PATH, "digest", "-i", Path("input")};
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {dir.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, SKFTOOL_PATH, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Read the terminal while the program runs, so that it never blocks on a full one.
  std::string shown;
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_THAT(shown, ::testing::HasSubstr("\r[#"));
  EXPECT_THAT(shown, ::testing::HasSubstr("] 100%"));
  EXPECT_EQ(ReadFile("digest").size(), 65u) << "the digest alone on standard output";
}

}  // namespace
}  // namespace skftool_e2e
