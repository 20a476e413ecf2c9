// Answers that do not hold what the command reads, and transport failures: each is refused with its
// code, nothing is read past what arrived, and the slots and the caller's outputs stay as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// Feeds the exports answers that are too short, wrongly framed or missing, and checks that each
// call returns its transport code and leaves no trace. Each round reopens the slots, fills the
// outputs with marker values, queues the answers, makes the call, and then compares outputs and
// slots with what was set up. The set-up is repeated for each row so that one row's effects cannot
// hide or cause a failure in the next.
class MalformedAnswerTest : public ObjectsTest {};

TEST_F(MalformedAnswerTest, RefusedWithTheirCodesAndNothingChanged) {
  std::string name = "N1";
  std::string pin = "1234";
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  FILEATTRIBUTE attribute;
  BYTE buffer[16];
  ULONG length = 0;
  ULONG type = 0;
  ULONG size = 0;
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    std::vector<ScriptedAnswer> answers;
    ULONG expected;
  };
  // Builds a well-formed frame with status 9000, so only the length of its data can be at fault.
  auto ok = [](const std::string& hex) { return ScriptedAnswer{ResponseFrame(0x9000, Hex(hex))}; };
  // Queues the bytes exactly as written, which lets a row break the tag, the length field or the
  // status word.
  auto raw = [](const std::string& hex) { return ScriptedAnswer{Hex(hex)}; };
  // The flags make the exchange fail on sending here and on receiving in the next answer; neither
  // carries a frame.
  const ScriptedAnswer send_fails{{}, true, false};
  const ScriptedAnswer receive_fails{{}, false, true};
  // Handles are fetched inside the lambdas because the slots are reopened after this table is
  // built. The certificate rows test a length prefix: 00 00 00 05 promises 5 bytes but 4 follow.
  // With FF FF FF FF, adding the 4 prefix bytes in 32 bits wraps to 3, less than the 5 bytes
  // received, so a check on the sum would wrongly pass. In the enumeration row, 00 05 claims 5
  // bytes where the frame holds 4.
  const Case cases[] = {
      {"open application: a 9-byte record", [&] { return SKF_OpenApplication(hdev_, name.data(), &app); },
       {ok("B0 B1 B2 B3 B4 B5 B6 B7 08")}, TRANSPORT_ERR_LENGTH},
      {"create application: its open answers 9 bytes",
       [&] { return SKF_CreateApplication(hdev_, name.data(), pin.data(), 3, pin.data(), 3, 0xFF, &app); },
       {ok(""), ok("B0 B1 B2 B3 B4 B5 B6 B7 08")}, TRANSPORT_ERR_LENGTH},
      {"open container: a 1-byte ID", [&] { return SKF_OpenContainer(CurrentHandle(node(), HandleKind::kApplication), name.data(), &container); },
       {ok("07")}, TRANSPORT_ERR_LENGTH},
      {"file information: 11 bytes",
       [&] { return SKF_GetFileInfo(CurrentHandle(node(), HandleKind::kApplication), name.data(), &attribute); },
       {ok("00 00 00 10 00 00 00 FF 00 00 00")}, TRANSPORT_ERR_LENGTH},
      {"read file: information of 11 bytes",
       [&] { return SKF_ReadFile(CurrentHandle(node(), HandleKind::kApplication), name.data(), 0, 1, buffer, &length); },
       {ok("00 00 00 10 00 00 00 FF 00 00 00")}, TRANSPORT_ERR_LENGTH},
      {"container type: 10 bytes", [&] { return SKF_GetContainerType(CurrentHandle(node(), HandleKind::kContainer), &type); },
       {ok("02 00 00 00 01 00 00 00 02 03")}, TRANSPORT_ERR_LENGTH},
      {"export certificate: a length running one past the data",
       [&] { return SKF_ExportCertificate(CurrentHandle(node(), HandleKind::kContainer), 1, buffer, &length); },
       {ok("00 00 00 05 30 82 01 02")}, TRANSPORT_ERR_LENGTH},
      {"export certificate: a huge length, size query",
       [&] { return SKF_ExportCertificate(CurrentHandle(node(), HandleKind::kContainer), 1, nullptr, &length); },
       {ok("FF FF FF FF 30")}, TRANSPORT_ERR_LENGTH},
      {"export certificate: no length at all",
       [&] { return SKF_ExportCertificate(CurrentHandle(node(), HandleKind::kContainer), 1, buffer, &length); }, {ok("00 00 00")},
       TRANSPORT_ERR_LENGTH},
      {"enumerate: wrong tag", [&] { return SKF_EnumApplication(hdev_, reinterpret_cast<char*>(buffer), &size); }, {raw("13 00 02 90 00")},
       TRANSPORT_ERR_BAD_TAG},
      {"enumerate: length field past the frame", [&] { return SKF_EnumFiles(CurrentHandle(node(), HandleKind::kApplication), reinterpret_cast<char*>(buffer), &size); },
       {raw("12 00 05 41 00 90 00")}, TRANSPORT_ERR_LENGTH},
      {"open container: frame without a status word",
       [&] { return SKF_OpenContainer(CurrentHandle(node(), HandleKind::kApplication), name.data(), &container); }, {raw("12 00 01 90")},
       TRANSPORT_ERR_LENGTH},
      {"open application: send fails", [&] { return SKF_OpenApplication(hdev_, name.data(), &app); }, {send_fails},
       TRANSPORT_ERR_SEND},
      {"read file: receive fails on the read",
       [&] { return SKF_ReadFile(CurrentHandle(node(), HandleKind::kApplication), name.data(), 0, 1, buffer, &length); },
       {ok("00 00 00 10 00 00 00 FF 00 00 00 FF"), receive_fails}, TRANSPORT_ERR_RECEIVE},
      {"enumerate containers: receive fails",
       [&] { return SKF_EnumContainer(CurrentHandle(node(), HandleKind::kApplication), reinterpret_cast<char*>(buffer), &size); },
       {receive_fails}, TRANSPORT_ERR_RECEIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Opened with the fixture's IDs so that the checks after the call have known bytes to look
    // for.
    OpenApplicationSlot(kAppId);
    OpenContainerSlot(kContainerId, "con");
    FillKeyContexts();
    app = nullptr;
    container = nullptr;
    std::memset(&attribute, 0xEE, sizeof attribute);
    std::memset(buffer, 0xEE, sizeof buffer);
    // Non-zero, so a call that resets the length to 0 before it fails is noticed too. The
    // enumerations pass a buffer here, since a size query would set its size to 0 even on failure.
    length = 9;
    type = 0xEEEE;
    size = 9;
    // For a read whose second exchange fails, the good information answer has to come first.
    for (const ScriptedAnswer& answer : c.answers) device().QueueAnswer(answer);
    EXPECT_EQ(c.call(), c.expected);
    // Nothing handed out, nothing copied, nothing of the caller's touched.
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(container, nullptr);
    for (BYTE b : buffer) EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(&attribute)[0], 0xEE);
    // The first byte covers the start of the name and this the size, so a partly filled attribute
    // is caught.
    EXPECT_EQ(attribute.FileSize, 0xEEEEEEEEu);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(type, 0xEEEEu);
    EXPECT_EQ(size, 9u);
    // The slots are as they were.
    EXPECT_EQ(node().slots.application.record[9], 0x02);
    EXPECT_TRUE(node().slots.container.IsOpen());
    // This is the low byte of container ID 0x0304, as the 0x02 above is that of application ID
    // 0x0102. A one-byte ID answer must not replace either half of the stored one.
    EXPECT_EQ(node().slots.container.container_id[1], 0x04);
    // The short type answer begins with 02, so a record stored before the length check would show
    // here.
    EXPECT_EQ(node().slots.container.type_record.type, 0);
    // A failed open must not disturb the session key that was live before it.
    EXPECT_EQ(node().slots.key.tag, kKeySlotTag);
    // Drops this row's frames before the next round.
    device().ClearRecord();
  }
}

}  // namespace
}  // namespace qvskf::testing
