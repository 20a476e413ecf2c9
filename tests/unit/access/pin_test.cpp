// The PIN exports: their frames, the answer mapping and retry counts of verify, change and unblock
// in one table, and the checks in their order.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "access_fixture.h"
#include "access/pin_commands.h"
#include "crypto/secure_messaging.h"

namespace qvskf::testing {
namespace {

// The scripted card hands out these eight bytes as its challenge, and the same bytes go into the
// expected frames. Both sides must use this one constant, or the frame comparisons fail.
const Bytes kRandom = Hex("A1 B2 C3 D4 E5 F6 07 18");
const Bytes kAppId = Hex("01 02");
// Loaded into an output before a call, so that "not written" can be told from a written 0. It must
// stay different from every count the tables expect.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The span views the file-level constant, so it stays valid for the whole run. The length 2 is
// promised to the compiler and not checked, so kAppId must keep at least two bytes.
std::span<const std::uint8_t, 2> AppId() { return std::span<const std::uint8_t, 2>(kAppId.data(), 2); }

// The copy takes its length from kRandom alone, so kRandom must not grow beyond what an
// AuthChallenge holds.
AuthChallenge Challenge() {
  AuthChallenge c{};
  std::copy(kRandom.begin(), kRandom.end(), c.begin());
  return c;
}

// Builds the expected frame with the library's own builder, so a match shows that the export used
// this type, PIN, application id and challenge. The check inside is EXPECT_TRUE because
// GoogleTest's ASSERT macros need a function returning void; after a refusal the test goes on and
// the frame comparison follows.
std::string VerifyFrame(std::uint8_t type, const std::string& pin) {
  std::array<std::uint8_t, kVerifyPinFrameSize> f{};
  EXPECT_TRUE(BuildVerifyPinCommand(f, AppId(), std::span<const std::uint8_t, 8>(kRandom.data(), 8), type, pin));
  return ToHex(f);
}

std::string ChangeFrame(std::uint8_t type, const std::string& old_pin, const std::string& new_pin) {
  std::array<std::uint8_t, kChangePinFrameSize> f{};
  EXPECT_TRUE(BuildChangePinCommand(f, AppId(), Challenge(), type, old_pin, new_pin));
  return ToHex(f);
}

// An unblock takes no PIN type; the administrator PIN comes first and the new user PIN second, and
// swapping them would give another frame.
std::string UnblockFrame(const std::string& admin, const std::string& user) {
  std::array<std::uint8_t, kUnblockPinFrameSize> f{};
  EXPECT_TRUE(BuildUnblockPinCommand(f, AppId(), Challenge(), admin, user));
  return ToHex(f);
}

// The third byte counts the bytes after it: 0B here for 11, as 07 does in the challenge frame and
// 09 in the clear-state frame. The type is the seventh byte, and 01 02 near the end is kAppId.
std::string InfoFrame(std::uint8_t type) {
  return Frame("12 00 0B 80 14 00 " + ToHex(Bytes{type}) + " 00 00 02 01 02 00 03");
}

class PinTest : public AccessTest {
 protected:
  // GoogleTest calls only this override, so the base class set-up would not run unless it is
  // called here.
  void SetUp() override {
    AccessTest::SetUp();
    // The same id as kAppId, high byte first: 0x0102 appears in the frames as 01 02. Change both
    // together.
    app_ = OpenApplicationSlot(0x0102);
  }
  HAPPLICATION app_ = nullptr;
};

// The numeric values show up in the failure traces of the status word test: 0 for verify, 1 for
// change, 2 for unblock.
enum class Op { kVerify, kChange, kUnblock };

// One verify, change or unblock with the PINs 12345678 and 87654321: its result, the frame it
// should have sent after the challenge, and the PIN type whose information a success asks for.
struct PinCall {
  ULONG rv = 0;
  std::string pin_frame;
  std::uint8_t info_type = 1;
};

// Queues nothing itself: the caller must already have queued the challenge, the answer to the PIN
// command and, for a success, the PIN information, in that order. The expected frame is built from
// the same two strings that were passed to the export.
PinCall CallPinOp(HAPPLICATION app, Op op, ULONG* retry) {
  std::string old_pin = "12345678", new_pin = "87654321";
  PinCall call;
  switch (op) {
    case Op::kVerify:
      call.rv = SKF_VerifyPIN(app, USER_TYPE, old_pin.data(), retry);
      call.pin_frame = VerifyFrame(1, old_pin);
      break;
    case Op::kChange:
      call.rv = SKF_ChangePIN(app, USER_TYPE, old_pin.data(), new_pin.data(), retry);
      call.pin_frame = ChangeFrame(1, old_pin, new_pin);
      break;
    case Op::kUnblock:
      // Here old_pin plays the administrator PIN and new_pin the user's new PIN.
      call.rv = SKF_UnblockPIN(app, old_pin.data(), new_pin.data(), retry);
      call.pin_frame = UnblockFrame(old_pin, new_pin);
      call.info_type = 0;  // the administrator PIN's retries
      break;
  }
  return call;
}

// Each row plays one full exchange and checks the result, the retry count and every frame sent.
// The three operations treat the count differently, which is why the same status word appears once
// for each of them.
TEST_F(PinTest, AnswerMappingAndRetryCounts) {
  struct Case {
    const char* name;
    Op op;
    std::uint16_t status_word;
    ULONG expected;
    ULONG retry;  // kUntouched: not written
  };
  // For a wrong PIN the count is the low four bits of the word: 63CF gives 0x0F, so a verify
  // reports 15. A change reports 0 for every failure in the table, while an unmapped word leaves
  // the count of a verify or an unblock as it was.
  const Case cases[] = {
      {"verify 63C3", Op::kVerify, 0x63C3, SAR_PIN_INCORRECT, 3},
      {"verify 63C0", Op::kVerify, 0x63C0, SAR_PIN_INCORRECT, 0},
      {"verify 63CF", Op::kVerify, 0x63CF, SAR_PIN_INCORRECT, 15},
      {"verify 6983", Op::kVerify, 0x6983, SAR_PIN_LOCKED, 0},
      {"verify unmapped 6A88", Op::kVerify, 0x6A88, 0x6A88, kUntouched},
      {"verify success", Op::kVerify, 0x9000, SAR_OK, 7},
      {"change 63C3", Op::kChange, 0x63C3, SAR_PIN_INCORRECT, 0},
      {"change 63C0", Op::kChange, 0x63C0, SAR_PIN_INCORRECT, 0},
      {"change 6983", Op::kChange, 0x6983, SAR_PIN_LOCKED, 0},
      {"change unmapped 6A88", Op::kChange, 0x6A88, 0x6A88, 0},
      {"change success", Op::kChange, 0x9000, SAR_OK, 7},
      {"unblock 63C3", Op::kUnblock, 0x63C3, SAR_PIN_INCORRECT, 0},
      {"unblock 63C0", Op::kUnblock, 0x63C0, SAR_PIN_INCORRECT, 0},
      {"unblock 6983", Op::kUnblock, 0x6983, SAR_PIN_LOCKED, 0},
      {"unblock unmapped 6A88", Op::kUnblock, 0x6A88, 0x6A88, kUntouched},
      {"unblock success", Op::kUnblock, 0x9000, SAR_OK, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the frames of the row before; otherwise the counts of two or three below would
    // include them.
    device().ClearRecord();
    QueueOk(kRandom);
    device().QueueResponse(c.status_word);
    // Only a success leads to a third command, so only then is a third answer queued. Its second
    // byte is the number of tries left, hence the 7 in the success rows.
    if (c.status_word == 0x9000) QueueOk(Hex("0A 07 01"));
    ULONG retry = kUntouched;
    const PinCall call = CallPinOp(app_, c.op, &retry);
    EXPECT_EQ(call.rv, c.expected);
    EXPECT_EQ(retry, c.retry);
    const std::vector<std::string> sent = SentHex();
    // ASSERT because the lines below index into the vector. A mismatch leaves the whole test, so
    // the rows after it do not run.
    ASSERT_EQ(sent.size(), c.status_word == 0x9000 ? 3u : 2u);
    EXPECT_EQ(sent[0], Frame("12 00 07 80 50 00 00 00 00 08"));
    EXPECT_EQ(sent[1], call.pin_frame);
    if (sent.size() == 3) {
      EXPECT_EQ(sent[2], InfoFrame(call.info_type));
    }
  }
}

// Only 63C0 to 63CF say "wrong PIN, N tries left". Words that share the bits of 63C0 with more
// set (63D0 to 63FF, 6FCx, E3C1, FFFF, ...) are other answers and reach the caller as they came,
// with no retry count read out of them; the information command is not sent.
TEST_F(PinTest, OnlyTheSixteenWrongPinWordsCarryARetryCount) {
  struct Case {
    std::uint16_t status_word;
    bool wrong_pin;
  };
  // A test of the form (word & 0x63C0) == 0x63C0 would wrongly accept the false rows up to FFFF:
  // E3C1 & 63C0 is 63C0. All twelve upper bits have to equal 63C. The last two rows lack bits of
  // 63C0; 63BF is the word just below the range.
  const Case cases[] = {
      {0x63C0, true},  {0x63C1, true},  {0x63C7, true},  {0x63CF, true},  {0x63D0, false},
      {0x63D5, false}, {0x63E0, false}, {0x63F3, false}, {0x63FF, false}, {0x67C0, false},
      {0x6BC2, false}, {0x6FC0, false}, {0x6FC5, false}, {0x73C0, false}, {0xE3C1, false},
      {0xF3CF, false}, {0xFFC3, false}, {0xFFFF, false}, {0x63BF, false}, {0x6300, false},
  };
  for (const Op op : {Op::kVerify, Op::kChange, Op::kUnblock}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << ", status word " << std::hex
                                      << c.status_word);
      device().ClearRecord();
      QueueOk(kRandom);
      device().QueueResponse(c.status_word);
      ULONG retry = kUntouched;
      const PinCall call = CallPinOp(app_, op, &retry);
      // The challenge and the PIN command, and no query for PIN information after a failure.
      EXPECT_EQ(SentCount(), 2u);
      if (c.wrong_pin) {
        EXPECT_EQ(call.rv, SAR_PIN_INCORRECT);
        // Only a verify reports the card's count; change and unblock report 0.
        EXPECT_EQ(retry, op == Op::kVerify ? ULONG{c.status_word & 0x0Fu} : 0u);
        // The checks below are for words that pass through unchanged.
        continue;
      }
      EXPECT_EQ(call.rv, ULONG{c.status_word});
      // Another failure: a verify or unblock leaves the count alone, a change has set it to 0.
      EXPECT_EQ(retry, op == Op::kChange ? 0u : kUntouched);
    }
  }
}

// Uses the administrator type, whose value in the frames is 0, and checks that the count comes
// from a query for that same type. The user rows elsewhere would not notice a type fixed at 1.
TEST_F(PinTest, FramesCarryThePinTypeAndTheAdminPinInfoIsNotTheUsers) {
  std::string pin = "ADMINPIN";
  std::string other = "NEWADMIN";
  ULONG retry = kUntouched;
  QueueOk(kRandom);
  QueueOk();
  QueueOk(Hex("05 04 00"));
  ASSERT_EQ(SKF_ChangePIN(app_, ADMIN_TYPE, pin.data(), other.data(), &retry), SAR_OK);
  // The answer 05 04 00 has 4 as its second byte; the 5 before it is the maximum and must not be
  // reported.
  EXPECT_EQ(retry, 4u);
  std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], ChangeFrame(0, pin, other));
  // Checks the type byte by its position in the frame, without relying on the builder that made
  // the expected frame.
  EXPECT_EQ(Hex(sent[1])[6], 0x00);
  EXPECT_EQ(sent[2], InfoFrame(0));

  device().ClearRecord();
  QueueOk(kRandom);
  QueueOk();
  QueueOk(Hex("0A 09 00"));
  ASSERT_EQ(SKF_VerifyPIN(app_, ADMIN_TYPE, pin.data(), &retry), SAR_OK);
  // The variable still held 4 from the change above, so 9 proves that the verify wrote it anew.
  EXPECT_EQ(retry, 9u);
  sent = SentHex();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], VerifyFrame(0, pin));
  EXPECT_EQ(sent[2], InfoFrame(0));
}

TEST_F(PinTest, FailuresAroundTheCommand) {
  std::string pin = "12345678";
  ULONG retry = kUntouched;
  // The challenge fails: nothing else is sent, the retry count of a verify is not written.
  device().QueueResponse(0x6A86);
  // The card's word for the failed challenge is returned as it came.
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry), 0x6A86u);
  EXPECT_EQ(retry, kUntouched);
  EXPECT_EQ(SentCount(), 1u);
  // A change whose PIN succeeded but whose information query fails returns that failure.
  device().ClearRecord();
  QueueOk(kRandom);
  QueueOk();
  device().QueueResponse(0x9000, Bytes(2, 0x01));  // too short for the three values
  std::string new_pin = "abcdefgh";
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, pin.data(), new_pin.data(), &retry), TRANSPORT_ERR_LENGTH);
  // The variable was still kUntouched before this call, so the 0 was written by the change itself,
  // even though the new PIN had been accepted and only the query failed.
  EXPECT_EQ(retry, 0u);
  // A verify whose answer never comes.
  device().ClearRecord();
  retry = kUntouched;
  QueueOk(kRandom);
  device().QueueReceiveFailure();
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry), TRANSPORT_ERR_RECEIVE);
  // Without an answer there is no count to report, so the verify leaves the variable alone.
  EXPECT_EQ(retry, kUntouched);
}

// The checks, each with everything before it valid; nothing is sent and the retry count is not
// written unless noted.
TEST_F(PinTest, ChecksInOrder) {
  // An all-zero slot that the library never gave out, used as the foreign handle. It has nothing
  // to do with the closed flag of the rows below.
  ApplicationSlot closed{};
  // Only the marker changes and app_ keeps pointing to the same slot, so a closed row differs from
  // an open one in nothing but the open test.
  auto close_app = [this] { node().slots.application.open_marker = 0; };
  auto open_app = [this] { node().slots.application.open_marker = kApplicationOpenMarker; };
  struct Case {
    const char* name;
    std::function<ULONG(ULONG*)> call;
    ULONG expected;
    ULONG retry;
    // True when the application is to be closed before the call.
    bool closed;
  };
  // Five characters fall below the lower limit and fourteen exceed the upper one; the two limits
  // are tested at different points, so both lengths are needed.
  std::string good = "12345678", five = "12345", fourteen = "12345678901234", empty = "";
  // Rows with two faults fix the order, because the error returned names the check that came
  // first. Five characters on a closed application give the length error, so the lower limit
  // precedes the open test; fourteen with type 2 give the type error, so the upper limit follows
  // the type test. A change leaves the count alone for type 2 but reports 0 for fourteen
  // characters, so it clears the count between those two checks.
  const Case cases[] = {
      {"verify null handle", [&](ULONG* r) { return SKF_VerifyPIN(nullptr, 1, good.data(), r); }, SAR_INVALIDHANDLEERR, kUntouched, false},
      {"verify foreign handle", [&](ULONG* r) { return SKF_VerifyPIN(&closed, 1, good.data(), r); }, SAR_INVALIDHANDLEERR, kUntouched, false},
      {"verify null PIN", [&](ULONG* r) { return SKF_VerifyPIN(app_, 1, nullptr, r); }, SAR_INVALIDPARAMERR, kUntouched, false},
      {"verify null retry", [&](ULONG*) { return SKF_VerifyPIN(app_, 1, good.data(), nullptr); }, SAR_INVALIDPARAMERR, kUntouched, false},
      {"verify 5 characters before the open test", [&](ULONG* r) { return SKF_VerifyPIN(app_, 1, five.data(), r); }, SAR_PIN_LEN_RANGE, kUntouched, true},
      {"verify not open", [&](ULONG* r) { return SKF_VerifyPIN(app_, 1, good.data(), r); }, ERR_APPLICATION_NOT_OPEN, kUntouched, true},
      {"verify type 2", [&](ULONG* r) { return SKF_VerifyPIN(app_, 2, good.data(), r); }, SAR_USER_TYPE_INVALID, kUntouched, false},
      {"verify 14 characters after the type test", [&](ULONG* r) { return SKF_VerifyPIN(app_, 1, fourteen.data(), r); }, SAR_PIN_LEN_RANGE, kUntouched, false},
      {"verify 14 characters, type 2", [&](ULONG* r) { return SKF_VerifyPIN(app_, 2, fourteen.data(), r); }, SAR_USER_TYPE_INVALID, kUntouched, false},
      {"change null handle", [&](ULONG* r) { return SKF_ChangePIN(nullptr, 1, good.data(), good.data(), r); }, SAR_INVALIDHANDLEERR, kUntouched, false},
      {"change null old PIN", [&](ULONG* r) { return SKF_ChangePIN(app_, 1, nullptr, good.data(), r); }, SAR_INVALIDPARAMERR, kUntouched, false},
      {"change new PIN of 5 before the open test", [&](ULONG* r) { return SKF_ChangePIN(app_, 1, good.data(), five.data(), r); }, SAR_PIN_LEN_RANGE, kUntouched, true},
      {"change not open", [&](ULONG* r) { return SKF_ChangePIN(app_, 1, good.data(), good.data(), r); }, ERR_APPLICATION_NOT_OPEN, kUntouched, true},
      {"change type 2", [&](ULONG* r) { return SKF_ChangePIN(app_, 2, good.data(), good.data(), r); }, SAR_USER_TYPE_INVALID, kUntouched, false},
      {"change old PIN of 14", [&](ULONG* r) { return SKF_ChangePIN(app_, 1, fourteen.data(), good.data(), r); }, SAR_PIN_LEN_RANGE, 0, false},
      {"change new PIN of 14", [&](ULONG* r) { return SKF_ChangePIN(app_, 1, good.data(), fourteen.data(), r); }, SAR_PIN_LEN_RANGE, 0, false},
      {"unblock null handle", [&](ULONG* r) { return SKF_UnblockPIN(nullptr, good.data(), good.data(), r); }, SAR_INVALIDHANDLEERR, kUntouched, false},
      {"unblock null new PIN", [&](ULONG* r) { return SKF_UnblockPIN(app_, good.data(), nullptr, r); }, SAR_INVALIDPARAMERR, kUntouched, false},
      {"unblock not open", [&](ULONG* r) { return SKF_UnblockPIN(app_, good.data(), good.data(), r); }, ERR_APPLICATION_NOT_OPEN, kUntouched, true},
      {"unblock admin PIN of 14", [&](ULONG* r) { return SKF_UnblockPIN(app_, fourteen.data(), good.data(), r); }, SAR_PIN_LEN_RANGE, kUntouched, false},
      {"unblock user PIN of 14", [&](ULONG* r) { return SKF_UnblockPIN(app_, good.data(), fourteen.data(), r); }, SAR_PIN_LEN_RANGE, kUntouched, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    // Each row sets the marker one way or the other, so rows can be added or moved without
    // depending on the one before.
    if (c.closed) {
      close_app();
    } else {
      open_app();
    }
    ULONG retry = kUntouched;
    EXPECT_EQ(c.call(&retry), c.expected);
    EXPECT_EQ(retry, c.retry);
    // Not even the challenge is asked for when a check fails.
    EXPECT_EQ(SentCount(), 0u);
  }
  // Makes the calls below independent of how the last row left the marker.
  open_app();
  // The old PIN of a change and both PINs of an unblock have no lower limit.
  QueueOk(kRandom);
  QueueOk();
  QueueOk(Hex("0A 0A 00"));
  ULONG retry = 0;
  // An empty old PIN passes the checks and the full exchange of three commands follows; the new
  // PIN still has to meet the lower limit, as the five-character row above shows.
  EXPECT_EQ(SKF_ChangePIN(app_, 1, empty.data(), good.data(), &retry), SAR_OK);
  QueueOk(kRandom);
  QueueOk();
  QueueOk(Hex("0A 0A 00"));
  std::string one = "1";
  EXPECT_EQ(SKF_UnblockPIN(app_, one.data(), one.data(), &retry), SAR_OK);
}

// The tip is recognised by the function name in angle brackets followed by a colon. The short PIN
// is tried first, while the log cannot yet hold a tip from the other check.
TEST_F(PinTest, ShortPinWritesNoErrorTipButOtherChecksDo) {
  LogCapture log;
  std::string five = "12345", good = "12345678";
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app_, 1, five.data(), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(log.Contents().find("<SKF_VerifyPIN>:"), std::string::npos);
  EXPECT_EQ(SKF_VerifyPIN(app_, 5, good.data(), &retry), SAR_USER_TYPE_INVALID);
  EXPECT_NE(log.Contents().find("<SKF_VerifyPIN>:"), std::string::npos);
  // A wrong PIN is reported without a tip, and a verify writes no end banner either way.
  log.Clear();
  QueueOk(kRandom);
  device().QueueResponse(0x63C2);
  EXPECT_EQ(SKF_VerifyPIN(app_, 1, good.data(), &retry), SAR_PIN_INCORRECT);
  // Taken once, so that both searches and the failure messages refer to the same text.
  const std::string contents = log.Contents();
  EXPECT_EQ(contents.find("<SKF_VerifyPIN>:"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("SKF_VerifyPIN End!"), std::string::npos) << contents;
}

// Every row is answered with 63C2, so the exchange ends after the protected command and its frame
// is the second of two.
TEST_F(PinTest, ProtectedBlocksAreDumpedAsZeroBytes) {
  // With the challenge in the log, the encrypted PIN block of a verify would let a short PIN be
  // found offline; the data of every protected frame is logged as zeros and sent as built.
  struct Case {
    const char* name;
    std::function<ULONG(HAPPLICATION, ULONG*)> call;
  };
  const Case cases[] = {
      {"verify", [](HAPPLICATION app, ULONG* retry) {
         char pin[] = "123456";
         return SKF_VerifyPIN(app, USER_TYPE, pin, retry);
       }},
      {"change", [](HAPPLICATION app, ULONG* retry) {
         char old_pin[] = "123456";
         char new_pin[] = "654321";
         return SKF_ChangePIN(app, USER_TYPE, old_pin, new_pin, retry);
       }},
      {"unblock", [](HAPPLICATION app, ULONG* retry) {
         char admin[] = "12345678";
         char user[] = "654321";
         return SKF_UnblockPIN(app, admin, user, retry);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that the searches below see only this row's log.
    LogCapture log;
    device().ClearRecord();
    QueueOk(kRandom);                                       // the challenge
    device().QueueResponse(0x63C2);                         // the protected command: refused
    ULONG retry = 0;
    ::testing::internal::CaptureStdout();
    (void)c.call(OpenApplicationSlot(0x0102), &retry);
    (void)::testing::internal::GetCapturedStdout();
    const auto frames = device().SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    const Bytes& sent = frames[1];
    // The first ten bytes are the header, which is logged as sent; the protected data starts at
    // offset 10.
    std::string data = ToHex(Bytes(sent.begin() + 10, sent.end()));
    // ToHex separates the bytes with spaces and the log line has none, so they must go before the
    // search. Left in, the data would never be found and the first check would pass without
    // proving anything.
    std::erase(data, ' ');
    std::string header = ToHex(Bytes(sent.begin(), sent.begin() + 10));
    std::erase(header, ' ');
    const std::string text = log.Contents();
    EXPECT_EQ(text.find(data), std::string::npos) << text;
    // The first search alone would also pass on an empty log, so this one demands the line itself.
    // data.size() counts hex digits, two per byte: 16 bytes of data become 32 zeros.
    EXPECT_NE(text.find("SendData:: " + header + std::string(data.size(), '0')), std::string::npos) << text;
  }
}

TEST_F(PinTest, GetPinInfoAndClearSecureState) {
  ULONG max = kUntouched, remaining = kUntouched;
  // Neither TRUE nor FALSE, so any write to the flag shows.
  BOOL is_default = 7;
  // Maximum, tries left and default flag, one byte each: 10, 3 and 1.
  QueueOk(Hex("0A 03 01"));
  ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(max, 10u);
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(is_default, 1);
  QueueOk();
  ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
  std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], InfoFrame(1));
  EXPECT_EQ(sent[1], Frame("12 00 09 80 1C 00 00 00 00 02 01 02"));

  // Outputs are written only on success; status words pass unchanged.
  max = remaining = kUntouched;
  is_default = 7;
  device().QueueResponse(0x6A88);
  EXPECT_EQ(SKF_GetPINInfo(app_, ADMIN_TYPE, &max, &remaining, &is_default), 0x6A88u);
  // Two of the three bytes under a success word. The values that did arrive must not be written
  // either, which the three checks below confirm.
  device().QueueResponse(0x9000, Hex("0A 03"));
  EXPECT_EQ(SKF_GetPINInfo(app_, ADMIN_TYPE, &max, &remaining, &is_default), TRANSPORT_ERR_LENGTH);
  EXPECT_EQ(max, kUntouched);
  EXPECT_EQ(remaining, kUntouched);
  EXPECT_EQ(is_default, 7);
  device().QueueResponse(0x6982);
  EXPECT_EQ(SKF_ClearSecureState(app_), 0x6982u);

  // Checks.
  device().ClearRecord();
  EXPECT_EQ(SKF_GetPINInfo(nullptr, 1, &max, &remaining, &is_default), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetPINInfo(app_, 1, &max, nullptr, &is_default), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app_, 2, &max, &remaining, &is_default), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(SKF_ClearSecureState(nullptr), SAR_INVALIDHANDLEERR);
  node().slots.application.open_marker = 0;
  // Type 2 on an open application gave the type error above; here it gives the not-open error, so
  // the open test comes first.
  EXPECT_EQ(SKF_GetPINInfo(app_, 2, &max, &remaining, &is_default), ERR_APPLICATION_NOT_OPEN);
  EXPECT_EQ(SKF_ClearSecureState(app_), ERR_APPLICATION_NOT_OPEN);
  // Covers all six refused calls since the record was cleared.
  EXPECT_EQ(SentCount(), 0u);
}

// Calls the mapping directly, with no device or fixture. Transport and library error codes share
// the return type with status words, so they have to come through unchanged.
TEST(PinAnswerMapping, OnlyStatusWordsAreMapped) {
  EXPECT_EQ(MapPinAnswer(SAR_OK), SAR_OK);
  EXPECT_EQ(MapPinAnswer(0x6983), SAR_PIN_LOCKED);
  // The count in the low four bits is lost in the mapping, so a caller that wants the 5 must read
  // it from the original word.
  EXPECT_EQ(MapPinAnswer(0x63C5), SAR_PIN_INCORRECT);
  EXPECT_EQ(MapPinAnswer(0xE3C1), 0xE3C1u);  // every bit of 63C0 set, yet not a wrong PIN
  EXPECT_EQ(MapPinAnswer(0x63D0), 0x63D0u);
  EXPECT_EQ(MapPinAnswer(0x6300), 0x6300u);
  EXPECT_EQ(MapPinAnswer(TRANSPORT_ERR_RECEIVE), TRANSPORT_ERR_RECEIVE);
  EXPECT_EQ(MapPinAnswer(SAR_MEMORYERR), SAR_MEMORYERR);
}

}  // namespace
}  // namespace qvskf::testing
