// skftool_output_test.cpp - what a command leaves at its -o path: the whole result, or nothing
// when it fails (whether it streams its output or writes it at the end); an output that is also
// the input is refused before anything is lost; a link, a pipe or a device named as the output
// is written through and never removed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100";
constexpr char kIv[] = "000102030405060708090a0b0c0d0e0f";

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A command whose output fails to be written part-way (a file-size limit of 512 bytes, as on a
// full disk) leaves no output file behind, whether it streams or writes its result at the end.
TEST_F(SkftoolTest, AWriteThatFailsLeavesNoOutputFile) {
  AddKey("out");
  WriteFile("key", kKey);
  WriteFile("plain", BinaryBytes(100000, 3));
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"random bytes to a file", {"random", "100000", "-o", Path("result")}},
      {"host SM4, streamed",
       {"sm4", "-e", "--key-file", Path("key"), "--iv", kIv, "-i", Path("plain"), "-o", Path("result")}},
      {"SM4 on the key, streamed",
       {"encrypt", "--sm4", "--key-file", Path("key"), "--iv", kIv, "-i", Path("plain"), "-o", Path("result")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", SKFTOOL_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram("/bin/sh", args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("skftool: cannot write " + Path("result")));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(Exists(Path("result"))) << "a partial output file was left behind";
  }
}

// The output file is the input file: refused before the input is truncated, for the streamed
// commands (which read the input while they write the output).
TEST_F(SkftoolTest, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsLost) {
  AddKey("same");
  WriteFile("key", kKey);
  const std::string plain = BinaryBytes(100000, 4);
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"host SM4", {"sm4", "-e", "--key-file", Path("key"), "--iv", kIv, "-i", Path("data"), "-o", Path("data")}},
      {"host SM4 through a link to the input",
       {"sm4", "-e", "--key-file", Path("key"), "--iv", kIv, "-i", Path("data"), "-o", Path("link")}},
      {"SM4 on the key",
       {"encrypt", "--sm4", "--key-file", Path("key"), "--iv", kIv, "-i", Path("data"), "-o", Path("data")}},
      {"SM4 on the key, decryption",
       {"decrypt", "--sm4", "--key-file", Path("key"), "--iv", kIv, "-i", Path("data"), "-o", Path("data")}},
  };
  std::filesystem::create_symlink(Path("data"), Path("link"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile("data", plain);
    const RunResult r = Skftool(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, StartsWith("skftool: "));
    EXPECT_THAT(r.err, HasSubstr("is the input"));
    EXPECT_TRUE(ReadFile("data") == plain) << "the input was lost";
  }
  // Standard input that is the output file, given by the shell.
  WriteFile("data", plain);
  const RunResult r = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" < '" + Path("data") + "'", SKFTOOL_PATH, "sm4",
                                             "-e", "--key-file", Path("key"), "--iv", kIv, "-o", Path("data")});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(ReadFile("data") == plain) << "the input was lost";
  // Standard output appended to the input file: the input would never end.
  const RunResult appended =
      RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" >> '" + Path("data") + "'", SKFTOOL_PATH, "sm4", "-e",
                             "--key-file", Path("key"), "--iv", kIv, "-i", Path("data")});
  EXPECT_EQ(appended.exit_code, 2) << appended.err;
  EXPECT_THAT(appended.err, HasSubstr("standard output is the input file"));
  EXPECT_TRUE(ReadFile("data") == plain) << "the input grew";
}

// A command that fails removes the output file it made, but never a link, a pipe or a device
// named as the output (as /dev/stdout or /dev/null would be): through a link it leaves the file
// empty, and the link and the pipe stay where they were.
TEST_F(SkftoolTest, AFailedCommandRemovesOnlyTheOutputFileItself) {
  WriteFile("key", kKey);
  WriteFile("wrong", kOtherKey);
  WriteFile("plain", BinaryBytes(5000, 6));
  ASSERT_EQ(Skftool({"sm4", "-e", "--key-file", Path("key"), "--iv", kIv, "-i", Path("plain"), "-o", Path("cipher")})
                .exit_code,
            0);
  auto decrypt_wrongly = [&](const std::string& out) {
    return Skftool({"sm4", "-d", "--key-file", Path("wrong"), "--iv", kIv, "-i", Path("cipher"), "-o", out});
  };

  RunResult plain_file = decrypt_wrongly(Path("result"));
  EXPECT_EQ(plain_file.exit_code, 1) << plain_file.err;
  EXPECT_THAT(plain_file.err, HasSubstr("the padding is wrong"));
  EXPECT_FALSE(Exists(Path("result")));

  WriteFile("target", "what was there before");
  std::filesystem::create_symlink(Path("target"), Path("link"));
  RunResult through_link = decrypt_wrongly(Path("link"));
  EXPECT_EQ(through_link.exit_code, 1) << through_link.err;
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link"))) << "the link was removed";
  EXPECT_EQ(ReadFile("target"), "") << "no partial output through the link";

  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  const int reader = open(Path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunResult to_pipe = decrypt_wrongly(Path("pipe"));
  close(reader);
  EXPECT_EQ(to_pipe.exit_code, 1) << to_pipe.err;
  struct stat st {};
  EXPECT_TRUE(lstat(Path("pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the pipe was removed";
}

}  // namespace
}  // namespace skftool_e2e
