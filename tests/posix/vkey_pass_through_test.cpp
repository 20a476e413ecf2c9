// One pass-through on a virtual key's socket, against a scripted key on the
// other end of a socket pair: the request as the key reads it, and the answers
// a broken key can give (a bad status, more bytes than the room or than were
// sent, bytes beyond the answer, an answer cut short), none of which may
// succeed or write past the room.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qvskf::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 10> kReceiveCdb = {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 11> kSendCdb = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
constexpr std::uint32_t kTimeoutSeconds = 2;
constexpr std::uint8_t kUntouched = 0xEE;

// The answer header: status, then the count big-endian.
Bytes Header(std::uint8_t status, std::uint32_t count) {
  return {status, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A socket pair: the library's end and the key's. The key's answer is written
// before the request goes out (it waits in the socket), and the key's end is
// closed after it when asked, so that an answer cut short ends in EOF at once.
class ScriptedKey {
 public:
  ScriptedKey() { ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0; }
  ~ScriptedKey() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  ScriptedKey(const ScriptedKey &) = delete;
  ScriptedKey &operator=(const ScriptedKey &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] DeviceHandle host() const { return fds_[0]; }

  bool Answer(const Bytes &bytes, bool then_close) {
    // MSG_NOSIGNAL: a host that has ended the connection fails the test, not the test program.
    const bool written = send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    if (then_close) {
      close(fds_[1]);
      fds_[1] = -1;
    }
    return written;
  }

  // The key's end sends nothing more (end of file after what it wrote) but still takes requests.
  void EndAnswers() { shutdown(fds_[1], SHUT_WR); }

  // What the library sent (read after the call).
  Bytes Received() {
    Bytes out(4096);
    const ssize_t n = fds_[1] >= 0 ? recv(fds_[1], out.data(), out.size(), MSG_DONTWAIT) : -1;
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

TEST(VkeyPassThroughTest, ARequestGoesOutAsTheWireSaysAndAGoodAnswerIsTaken) {
  ScriptedKey key;
  ASSERT_TRUE(key.ok());
  const Bytes frame = {0x12, 0x00, 0x07, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  ASSERT_TRUE(key.Answer(Header(0, static_cast<std::uint32_t>(frame.size())), false));
  Bytes out = frame;
  std::uint32_t transferred = 0;
  ASSERT_TRUE(ScsiPassThrough(key.host(), kSendCdb, DataDirection::kOut, out.data(),
                              static_cast<std::uint32_t>(out.size()), kTimeoutSeconds, &transferred));
  EXPECT_EQ(transferred, frame.size());
  Bytes expected = {static_cast<std::uint8_t>(kSendCdb.size())};
  expected.insert(expected.end(), kSendCdb.begin(), kSendCdb.end());
  expected = Cat(Cat(expected, {0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(frame.size())}), frame);
  EXPECT_EQ(key.Received(), expected);

  const Bytes answer = {0x12, 0x00, 0x02, 0x90, 0x00};
  ASSERT_TRUE(key.Answer(Cat(Header(0, static_cast<std::uint32_t>(answer.size())), answer), false));
  Bytes in(16, kUntouched);
  ASSERT_TRUE(
      ScsiPassThrough(key.host(), kReceiveCdb, DataDirection::kIn, in.data(), 8, kTimeoutSeconds, &transferred));
  EXPECT_EQ(transferred, answer.size());
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 5), answer);
  EXPECT_EQ(Bytes(in.begin() + 5, in.end()), Bytes(11, kUntouched));
  Bytes request = {static_cast<std::uint8_t>(kReceiveCdb.size())};
  request.insert(request.end(), kReceiveCdb.begin(), kReceiveCdb.end());
  EXPECT_EQ(key.Received(), Cat(request, {0x01, 0x00, 0x00, 0x00, 0x08}));
}

// The command and the fetch of its answer as one pair: both requests in one send, both answers
// taken; the frame's buffer is the answer's too.
TEST(VkeyPassThroughPairTest, BothRequestsGoOutAtOnceAndBothAnswersAreTaken) {
  const Bytes frame = {0x12, 0x00, 0x07, 0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  const Bytes answer = {0x12, 0x00, 0x02, 0x90, 0x00};
  Bytes expected = {static_cast<std::uint8_t>(kSendCdb.size())};
  expected.insert(expected.end(), kSendCdb.begin(), kSendCdb.end());
  expected = Cat(Cat(expected, {0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(frame.size())}), frame);
  expected.push_back(static_cast<std::uint8_t>(kReceiveCdb.size()));
  expected.insert(expected.end(), kReceiveCdb.begin(), kReceiveCdb.end());
  expected = Cat(expected, {0x01, 0x00, 0x00, 0x00, 0x0C});
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;  // the key's answers, as the host finds them arrive
  };
  const Bytes both = Cat(Cat(Header(0, 10), Header(0, 5)), answer);
  const Case cases[] = {
      {"nothing until both requests are in", {{}, both}},
      {"both answers there together", {both}},
      {"the command's answer first", {Header(0, 10), Cat(Header(0, 5), answer)}},
      {"split inside the second header", {Bytes(both.begin(), both.begin() + 7), Bytes(both.begin() + 7, both.end())}},
      {"split inside the data", {Bytes(both.begin(), both.begin() + 12), Bytes(both.begin() + 12, both.end())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKey key;
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key.Answer(c.pieces.front(), false));
    Bytes buffer(16, kUntouched);
    std::copy(frame.begin(), frame.end(), buffer.begin());
    std::uint32_t transferred = 0;
    PairResult result = PairResult::kOutFailed;
    std::thread host([&] {
      result = ScsiPassThroughPair(key.host(), {kSendCdb, buffer.data(), static_cast<std::uint32_t>(frame.size()), 2},
                                   {kReceiveCdb, buffer.data(), 12, 2}, &transferred);
    });
    // The rest comes only once both requests are in: the host never waited for the first answer
    // before sending the fetch.
    Bytes received;
    for (int i = 0; i < 2000 && received.size() < expected.size(); ++i) {
      received = Cat(received, key.Received());
      if (received.size() < expected.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::size_t i = 1; i < c.pieces.size(); ++i) EXPECT_TRUE(key.Answer(c.pieces[i], false));
    host.join();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(result, PairResult::kDone);
    EXPECT_EQ(transferred, answer.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), answer);
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.end()), Bytes(4, kUntouched));
  }
}

// Which of the two failed, as the core tells a failed send from a failed receive; the connection
// is ended either way, and nothing is written past the room.
TEST(VkeyPassThroughPairTest, ABrokenAnswerFailsItsOwnRequestAndEndsTheConnection) {
  struct Case {
    const char* what;
    Bytes answers;
    bool then_close;  // the key sends nothing after them
    PairResult expected;
  };
  const Case cases[] = {
      {"the command refused", Cat(Header(2, 4), Cat(Header(0, 2), {0x90, 0x00})), false, PairResult::kOutFailed},
      {"more taken than was sent", Cat(Header(0, 5), Cat(Header(0, 2), {0x90, 0x00})), false, PairResult::kOutFailed},
      {"the key gone before its first answer", {0x00, 0x00}, true, PairResult::kOutFailed},
      {"the key gone after the first answer", Header(0, 4), true, PairResult::kInFailed},
      {"the fetch refused", Cat(Header(0, 4), Cat(Header(1, 2), {0x90, 0x00})), false, PairResult::kInFailed},
      {"more than the room", Cat(Header(0, 4), Cat(Header(0, 9), Bytes(9, 0xAB))), false, PairResult::kInFailed},
      {"bytes beyond the answer", Cat(Header(0, 4), Cat(Header(0, 2), Bytes(4, 0xAB))), false,
       PairResult::kInFailed},
      {"data cut short", Cat(Header(0, 4), Cat(Header(0, 6), Bytes(3, 0xAB))), true, PairResult::kInFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKey key;
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key.Answer(c.answers, false));
    if (c.then_close) key.EndAnswers();
    Bytes buffer(16, kUntouched);
    std::uint32_t transferred = 12345;
    EXPECT_EQ(ScsiPassThroughPair(key.host(), {kSendCdb, buffer.data(), 4, kTimeoutSeconds},
                                  {kReceiveCdb, buffer.data(), 8, kTimeoutSeconds}, &transferred),
              c.expected);
    EXPECT_EQ(transferred, 12345u);
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), Bytes(8, kUntouched));
    std::uint32_t later = 0;
    Bytes again(8);
    EXPECT_FALSE(ScsiPassThrough(key.host(), kReceiveCdb, DataDirection::kIn, again.data(), 8, kTimeoutSeconds, &later));
  }
}

struct BrokenAnswer {
  std::string what;
  DataDirection direction;
  Bytes answer;
  bool then_close;
};

void PrintTo(const BrokenAnswer &c, std::ostream *os) { *os << c.what; }

class VkeyBrokenAnswerTest : public ::testing::TestWithParam<BrokenAnswer> {};

// The room is 8 bytes of a 16-byte buffer; the data-out request carries 4
// bytes.
TEST_P(VkeyBrokenAnswerTest, FailsAndWritesNothingPastTheRoom) {
  const BrokenAnswer &c = GetParam();
  ScriptedKey key;
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key.Answer(c.answer, c.then_close));
  const bool in = c.direction == DataDirection::kIn;
  Bytes buffer(16, kUntouched);
  std::uint32_t transferred = 12345;
  EXPECT_FALSE(ScsiPassThrough(
      key.host(), in ? std::span<const std::uint8_t>(kReceiveCdb) : std::span<const std::uint8_t>(kSendCdb),
      c.direction, buffer.data(), in ? 8 : 4, kTimeoutSeconds, &transferred))
      << c.what;
  EXPECT_EQ(transferred, 12345u) << c.what;
  EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), Bytes(8, kUntouched)) << c.what;
  // The stream may stand mid-answer: the connection is ended, so no later
  // request reads the rest.
  std::uint32_t later = 0;
  Bytes again(8);
  EXPECT_FALSE(ScsiPassThrough(key.host(), kReceiveCdb, DataDirection::kIn, again.data(), 8, kTimeoutSeconds, &later))
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VkeyBrokenAnswerTest,
    ::testing::Values(BrokenAnswer{"bad status", DataDirection::kIn, Cat(Header(1, 2), {0x90, 0x00}), false},
                      BrokenAnswer{"more than the room", DataDirection::kIn, Cat(Header(0, 9), Bytes(9, 0xAB)), false},
                      BrokenAnswer{"bytes beyond the answer", DataDirection::kIn, Cat(Header(0, 2), Bytes(4, 0xAB)),
                                   false},
                      BrokenAnswer{"data cut short", DataDirection::kIn, Cat(Header(0, 6), Bytes(3, 0xAB)), true},
                      BrokenAnswer{"header cut short", DataDirection::kIn, {0x00, 0x00, 0x00}, true},
                      BrokenAnswer{"more taken than was sent", DataDirection::kOut, Header(0, 5), false},
                      BrokenAnswer{"a refused send", DataDirection::kOut, Header(2, 4), false}),
    [](const ::testing::TestParamInfo<BrokenAnswer> &info) {
      std::string name;
      for (char ch : info.param.what) name += ch == ' ' ? '_' : ch;
      return name;
    });

}  // namespace
}  // namespace qvskf::platform
