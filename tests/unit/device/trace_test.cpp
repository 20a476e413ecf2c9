// The trace log's line formats, the error tip, and tracing switched off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/trace.h"
#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Hex;
using testing::LogCapture;

// Compares what the trace functions and the SKF exports write to the log, and in part to stdout,
// with the exact text expected. A LogCapture has to exist before the traced call and supplies the
// log's contents afterwards; Lines splits them, and Message checks and removes the time-stamp
// prefix so that the rest can be compared literally. The exports print to stdout as well, so the
// tests that call them capture that too, either to check it or to keep it out of the test output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a log line after its time-stamp prefix; fails when the prefix is malformed.
std::string Message(const std::string& line) {
  // Static, so the expression is compiled once for all calls. It ends with the comma and blank
  // after the thread id, so what follows the match is exactly the message.
  static const std::regex prefix(R"(^\d\d/\d\d \d\d:\d\d:\d\d pid=\d+,tid=\d+, )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
  return m.suffix();
}

TEST(TraceTest, LogLinesCarryThePrefixAndTheCallersConversions) {
  LogCapture log;
  WriteLogLine("value=%d text=%s", 42, "abc");
  WriteLogLine("second");
  const auto lines = Lines(log.Contents());
  ASSERT_EQ(lines.size(), 2u) << "lines are appended";
  EXPECT_EQ(Message(lines[0]), "value=42 text=abc");
  EXPECT_EQ(Message(lines[1]), "second");
}

TEST(TraceTest, DumpLines) {
  struct Case {
    const char* name;
    const char* label;
    const char* bytes;
    std::vector<DumpMask> masks;
    const char* message;
  };
  // A mask is an offset and a length: {5, 2} blanks AA and BB at offsets 5 and 6 and leaves CC at
  // 7. The labels bring a colon of their own and the dump adds another, hence the double colon.
  // With no bytes the line still ends in a blank.
  const Case cases[] = {
      {"ten-byte command", "SendData:", "12 00 07 80 04 00 00 00 00 00", {}, "SendData:: 12000780040000000000"},
      {"zero bytes", "RecData:", "", {}, "RecData:: "},
      {"secret written as zero bytes", "SendData:", "12 00 05 80 02 AA BB CC", {{5, 2}},
       "SendData:: 12000580020000CC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto bytes = Hex(c.bytes);
    HexDumpLog(c.label, bytes.data(), bytes.size(), c.masks);
    const auto lines = Lines(log.Contents());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), c.message);
  }
}

TEST(TraceTest, ALongDumpIsWrittenWhole) {
  LogCapture log;
  // Gives 130048 hex digits, so a line buffer of a smaller fixed size would cut the dump short and
  // fail the length check.
  const std::vector<std::uint8_t> bytes(65024, 0x5A);
  HexDumpLog("RecData:", bytes.data(), bytes.size());
  const auto lines = Lines(log.Contents());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]).size(), std::string("RecData:: ").size() + 2 * bytes.size());
}

TEST(TraceTest, AFailedReceiveDumpsNothing) {
  // The buffer still holds the request when the receive fails: none of it is written under
  // "RecData:", the line itself keeps its shape.
  testing::ScriptedDevice::Get().Reset();
  testing::ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  std::string name = testing::kScriptedKeyPath;
  DEVHANDLE h = nullptr;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK);
  // Started after the connect, so nothing that was logged while connecting is counted below.
  LogCapture log;
  testing::ScriptedDevice::Get().QueueReceiveFailure();
  BYTE command[] = {0x12, 0x00, 0x07, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  BYTE out[16];
  ULONG length = sizeof out;
  EXPECT_EQ(SKF_Transmit(h, command, sizeof command, out, &length), TRANSPORT_ERR_RECEIVE);
  (void)SKF_DisConnectDev(h);
  (void)::testing::internal::GetCapturedStdout();
  std::vector<std::string> received;
  // The log also has other lines, such as the request's dump; only the answer's lines are kept,
  // and there must be exactly one.
  for (const std::string& line : Lines(log.Contents())) {
    if (line.find("RecData:") != std::string::npos) received.push_back(Message(line));
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "RecData:: ");
  testing::ScriptedDevice::Get().Reset();
}

TEST(TraceTest, BannersAndTheErrorTipOfAFailedExport) {
  LogCapture log;
  ::testing::internal::CaptureStdout();
  // With no place to put the size the call has to fail, which brings out the error tip.
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto lines = Lines(log.Contents());
  // The start banner and the tip: a failed export writes no end banner.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "*********** SKF_EnumDev Start!************");
  // The check number may have any value but is always four characters wide, padded with blanks on
  // the left. "<SKF_EnumDev>:" has 14 characters, so the number starts at offset 14, where the
  // last check picks it up.
  const std::regex tip_in_log(R"(<SKF_EnumDev>:[ \d]{3}\d:0A000006)");
  EXPECT_TRUE(std::regex_match(Message(lines[1]), tip_in_log)) << lines[1];
  const std::regex stdout_lines(
      R"(\[LOGD\]:[ \d]{3}\d:<SKF_EnumDev>SKF_EnumDev start\n===\[Error Tips\]:<SKF_EnumDev>:  [ \d]{3}\d:  0A000006===\n)");
  EXPECT_TRUE(std::regex_match(out, stdout_lines)) << out;
  // The check number is the same in both places.
  EXPECT_EQ(Message(lines[1]).substr(14, 4), out.substr(out.find("<SKF_EnumDev>:  ") + 16, 4));
}

TEST(TraceTest, ASuccessfulExportWritesItsEndBanner) {
  LogCapture log;
  ULONG state = 0;
  char name[] = "nothing";
  ::testing::internal::CaptureStdout();
  // The call succeeds although no device called "nothing" was set up here, so the success path can
  // be tested without connecting one.
  EXPECT_EQ(SKF_GetDevState(name, &state), SAR_OK);
  (void)::testing::internal::GetCapturedStdout();
  const auto lines = Lines(log.Contents());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "*********** SKF_GetDevState Start!************");
  EXPECT_EQ(Message(lines[1]), "*********** SKF_GetDevState End!************");
}

TEST(TraceTest, WithNoLogFileNothingIsCreatedAndTheLastErrorIsKept) {
  LogCapture log(/*tracing_on=*/false);
  // Gives errno a known value, to be compared after the export and both trace functions have run.
  errno = ENOENT;
  ::testing::internal::CaptureStdout();
  ULONG size = 0;
  // A null name list with a valid size pointer only asks for the size, so it succeeds without a
  // buffer.
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  WriteLogLine("x");
  const auto bytes = Hex("01 02");
  HexDumpLog("SendData:", bytes.data(), bytes.size());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(errno, ENOENT);
  struct stat st {};
  // stat must fail, which shows that no file has appeared at the log path.
  EXPECT_NE(stat(log.path().c_str(), &st), 0) << "the library never creates the log file";
}

TEST(TraceTest, TheLogFileIsNotFollowedThroughALink) {
  LogCapture target;
  const std::string link = target.path() + ".link";
  ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
  // From here on the log path is the link, while `target` still reads the real file. A line that
  // got through the link would therefore show up in its contents.
  setenv("QVSKF_LOG_FILE", link.c_str(), 1);
  WriteLogLine("through the link");
  unlink(link.c_str());
  EXPECT_EQ(target.Contents(), "");
}

}  // namespace
}  // namespace qvskf
