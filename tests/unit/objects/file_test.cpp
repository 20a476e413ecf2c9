// Files: the frames of the six commands, what reaches the caller, and the application checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// size 0x100, read rights 0x10, write rights 0x01
const Bytes kInfo256 = Hex("00 00 01 00 00 00 00 10 00 00 00 01");

// Opens the application slot with ID 01 02 before each test, so that frames carry a known ID. The
// base set-up has to run first, since the slot belongs to the device it prepares.
class FileTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    app_ = OpenApplicationSlot(kAppId);
  }
  HAPPLICATION app_ = nullptr;
  // Kept as a non-const string so that data() yields the writable pointer the exports take; it
  // appears in the frames as 46 31.
  std::string name_ = "F1";
};

// Pins the exact bytes sent. The application ID travels in the two bytes after the command code
// for create, delete, enumerate and information, but at the start of the data for read and write.
// Only create pads the name, to 32 bytes: 32 + 12 bytes of size and rights = 44 = 0x2C, and with
// the 7 bytes before them the frame length is 51 = 0x33.
TEST_F(FileTest, FramesOfTheSixCommands) {
  BYTE out[0x20] = {};
  ULONG out_length = sizeof out;
  ULONG size = 0;
  FILEATTRIBUTE info{};
  BYTE data[] = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    std::vector<Bytes> answers;
    std::vector<std::string> frames;
  };
  // Read and write take two answers because each asks for the file information first. In the read
  // frame, 01 02 00 10 00 20 00 02 46 31 is 10 bytes, hence the 0A before it, and the closing 00
  // 20 repeats the size as the expected answer length. Rows without answers queue nothing and
  // still expect SAR_OK.
  const Case cases[] = {
      {"create", [&] { return SKF_CreateFile(app_, name_.data(), 0x100, 0x10, 0x01); }, {},
       {Frame("12 00 33 80 30 01 02 00 00 2C 46 31" + ToHex(Bytes(30, 0)) + "00 00 01 00 00 00 00 10 00 00 00 01")}},
      {"delete", [&] { return SKF_DeleteFile(app_, name_.data()); }, {}, {Frame("12 00 09 80 32 01 02 00 00 02 46 31")}},
      {"enumerate", [&] { return SKF_EnumFiles(app_, nullptr, &size); }, {}, {Frame("12 00 07 80 34 01 02 00 00 00")}},
      {"information", [&] { return SKF_GetFileInfo(app_, name_.data(), &info); }, {kInfo256},
       {Frame("12 00 0B 80 36 01 02 00 00 02 46 31 00 0C")}},
      {"read: information, then offset, size, name length, name and Le = size",
       [&] { return SKF_ReadFile(app_, name_.data(), 0x10, 0x20, out, &out_length); },
       {kInfo256, Bytes(0x20, 0x5A)},
       {Frame("12 00 0B 80 36 01 02 00 00 02 46 31 00 0C"),
        Frame("12 00 13 80 38 00 00 00 00 0A 01 02 00 10 00 20 00 02 46 31 00 20")}},
      {"write: information, then offset, name length, name, data length and data",
       [&] { return SKF_WriteFile(app_, name_.data(), 0x10, data, sizeof data); },
       {kInfo256, {}},
       {Frame("12 00 0B 80 36 01 02 00 00 02 46 31 00 0C"),
        Frame("12 00 14 80 3A 00 00 00 00 0D 01 02 00 10 00 02 46 31 00 03 AA BB CC")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, frames of earlier rows would be compared as well.
    device().ClearRecord();
    for (const Bytes& answer : c.answers) QueueOk(answer);
    EXPECT_EQ(c.call(), SAR_OK);
    EXPECT_EQ(SentHex(), c.frames);
  }
}

TEST_F(FileTest, InformationFillsTheAttributeWithTheNameAndTheCardsValues) {
  std::string name = Chars(32, 'N');
  FILEATTRIBUTE info;
  // The fill makes any field the call leaves unset show up as 0xEE bytes.
  std::memset(&info, 0xEE, sizeof info);
  // Three big-endian 32-bit values: size, read rights, write rights. 00 00 1F FF becomes 0x1FFF.
  QueueOk(Hex("00 00 1F FF 00 00 00 FF 00 00 00 11"));
  ASSERT_EQ(SKF_GetFileInfo(app_, name.data(), &info), SAR_OK);
  EXPECT_EQ(std::string(info.FileName, sizeof info.FileName), name);  // fills the field, no terminator
  EXPECT_EQ(info.FileSize, 0x1FFFu);
  EXPECT_EQ(info.ReadRights, 0xFFu);
  EXPECT_EQ(info.WriteRights, 0x11u);

  // The same structure is reused on purpose: its name field still holds 32 letters N, so the zero
  // expected in byte 31 proves that a short name clears the whole rest of the field.
  std::string short_name = "ab";
  QueueOk(kInfo256);
  ASSERT_EQ(SKF_GetFileInfo(app_, short_name.data(), &info), SAR_OK);
  EXPECT_EQ(std::string(info.FileName, 3), std::string("ab\0", 3));
  EXPECT_EQ(info.FileName[31], 0);
}

// Each row asks for 4 bytes at offset 0 of a 256-byte file, so the range check passes and only the
// caller's room, the card's answer and its status decide the result.
TEST_F(FileTest, ReadHandsOverWhatTheCardSentWithinTheCallersRoom) {
  struct Case {
    const char* label;
    ULONG room;
    Bytes answer;
    std::uint16_t status;
    ULONG expected;
    ULONG expected_length;
    std::size_t copied;
  };
  // When the room is too small the length keeps the caller's value (4 or 3) and does not report
  // the size needed, unlike the enumerations. When the card refuses the read it becomes 0. Nothing
  // is copied in either case, not even the part that would fit.
  const Case cases[] = {
      {"exact room", 4, Hex("01 02 03 04"), 0x9000, SAR_OK, 4, 4},
      {"more room than needed", 8, Hex("01 02 03 04"), 0x9000, SAR_OK, 4, 4},
      {"the card sends less than asked", 8, Hex("01 02 03"), 0x9000, SAR_OK, 3, 3},
      {"the card sends more than the room", 4, Hex("01 02 03 04 05"), 0x9000, SAR_BUFFER_TOO_SMALL, 4, 0},
      {"room one short", 3, Hex("01 02 03 04"), 0x9000, SAR_BUFFER_TOO_SMALL, 3, 0},
      {"card refusal", 4, {}, 0x6982, 0x6982u, 0, 0},
      {"card status 0000 (no success)", 4, Hex("01 02 03 04"), 0x0000, SAR_UNKNOWNERR, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BYTE out[8];
    std::memset(out, 0xEE, sizeof out);
    ULONG length = c.room;
    // The information answer must be queued first, as the read consumes the two answers in this
    // order.
    QueueOk(kInfo256);
    device().QueueResponse(c.status, c.answer);
    EXPECT_EQ(SKF_ReadFile(app_, name_.data(), 0, 4, out, &length), c.expected);
    EXPECT_EQ(length, c.expected_length);
    for (std::size_t i = 0; i < sizeof out; ++i) {
      // The condition also guards the index: c.answer is only read below c.copied, which never
      // exceeds its length.
      EXPECT_EQ(out[i], i < c.copied ? c.answer[i] : 0xEE) << "byte " << i;
    }
  }
}

TEST_F(FileTest, InformationFailuresOfReadAndWriteAreReturnedWithoutASecondCommand) {
  BYTE out[4] = {};
  ULONG length = sizeof out;
  device().QueueResponse(0x6A82);
  EXPECT_EQ(SKF_ReadFile(app_, name_.data(), 0, 1, out, &length), 0x6A82u);
  // A refusal at the information step leaves the length alone, whereas a refusal of the read
  // command itself sets it to 0.
  EXPECT_EQ(length, sizeof out);
  device().QueueResponse(0x6A82);
  EXPECT_EQ(SKF_WriteFile(app_, name_.data(), 0, out, 1), 0x6A82u);
  // One information command for each of the two calls; no read or write command followed.
  EXPECT_EQ(SentCount(), 2u);
}

// The reported size is 0x20000, so one byte at offset 0x10000 lies inside the file and only the
// 16-bit limit can refuse it. Cut to 16 bits, that offset would become 0 and the command would
// address the start of the file.
TEST_F(FileTest, OffsetsThatDoNotFitSixteenBitsAreRefused) {
  // A card may report any 32-bit size; the command can only carry 16-bit offsets and sizes.
  const Bytes huge = Hex("00 02 00 00 00 00 00 FF 00 00 00 FF");
  BYTE out[4] = {};
  ULONG length = sizeof out;
  QueueOk(huge);
  EXPECT_EQ(SKF_ReadFile(app_, name_.data(), 0x10000, 1, out, &length), SAR_INVALIDPARAMERR);
  QueueOk(huge);
  EXPECT_EQ(SKF_WriteFile(app_, name_.data(), 0x10000, out, 1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SentCount(), 2u);  // the two information commands only
}

TEST_F(FileTest, EveryFileExportRefusesAClosedApplication) {
  // Only the marker is cleared, so app_ still points at the device's own slot. That is why it gets
  // ERR_APPLICATION_NOT_OPEN, while null and a foreign slot get SAR_INVALIDHANDLEERR.
  node().slots.application.open_marker = 0;
  BYTE out[4] = {};
  ULONG length = sizeof out;
  ULONG size = 0;
  FILEATTRIBUTE info{};
  ApplicationSlot stranger{};
  stranger.open_marker = kApplicationOpenMarker;
  struct Case {
    const char* label;
    std::function<ULONG(HAPPLICATION)> call;
  };
  const Case cases[] = {
      {"create", [&](HAPPLICATION a) { return SKF_CreateFile(a, name_.data(), 10, 0xFF, 0xFF); }},
      {"delete", [&](HAPPLICATION a) { return SKF_DeleteFile(a, name_.data()); }},
      {"enumerate", [&](HAPPLICATION a) { return SKF_EnumFiles(a, nullptr, &size); }},
      {"information", [&](HAPPLICATION a) { return SKF_GetFileInfo(a, name_.data(), &info); }},
      {"read", [&](HAPPLICATION a) { return SKF_ReadFile(a, name_.data(), 0, 1, out, &length); }},
      {"write", [&](HAPPLICATION a) { return SKF_WriteFile(a, name_.data(), 0, out, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(app_), ERR_APPLICATION_NOT_OPEN);
    EXPECT_EQ(c.call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(c.call(&stranger), SAR_INVALIDHANDLEERR);  // open marker, but no registered device's slot
  }
  // All 18 calls were refused before anything reached the card.
  EXPECT_EQ(SentCount(), 0u);
}

// With the marker at 0 the delete still succeeds and sends its frame, so these calls depend on the
// application slot alone. Adding a connection check to them would break this test.
TEST_F(FileTest, FileExportsDoNotConsultTheConnectionMarker) {
  node().connection_marker = 0;
  QueueOk();
  EXPECT_EQ(SKF_DeleteFile(app_, name_.data()), SAR_OK);
  EXPECT_EQ(SentCount(), 1u);
  // Puts the node back as the test found it.
  node().connection_marker = kConnectionMarker;
}

// Rows with two faults fix the order of the checks in create: null name or size 0, then name
// length, then size limit, then rights. For example, a 33-character name with size 9000 gives
// SAR_NAMELENERR, and a good name with size 9000 and rights 2 gives ERR_FILE_TOO_LARGE.
TEST_F(FileTest, ArgumentChecksInOrder) {
  std::string long_name = Chars(33);
  // An empty name is a valid pointer to a terminator, so it fails as a length error and not as a
  // null parameter.
  std::string empty;
  BYTE out[4] = {};
  ULONG length = sizeof out;
  FILEATTRIBUTE info{};
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    ULONG expected;
  };
  const Case cases[] = {
      {"create: null name", [&] { return SKF_CreateFile(app_, nullptr, 10, 0xFF, 0xFF); }, SAR_INVALIDPARAMERR},
      {"create: size 0 before a long name", [&] { return SKF_CreateFile(app_, long_name.data(), 0, 0xFF, 0xFF); },
       SAR_INVALIDPARAMERR},
      {"create: empty name", [&] { return SKF_CreateFile(app_, empty.data(), 10, 0xFF, 0xFF); }, SAR_NAMELENERR},
      {"create: long name before a large size", [&] { return SKF_CreateFile(app_, long_name.data(), 9000, 2, 2); },
       SAR_NAMELENERR},
      {"create: large size before bad rights", [&] { return SKF_CreateFile(app_, name_.data(), 9000, 2, 2); },
       ERR_FILE_TOO_LARGE},
      {"delete: null name", [&] { return SKF_DeleteFile(app_, nullptr); }, SAR_INVALIDPARAMERR},
      {"delete: long name", [&] { return SKF_DeleteFile(app_, long_name.data()); }, SAR_NAMELENERR},
      {"enumerate: null size", [&] { return SKF_EnumFiles(app_, nullptr, nullptr); }, SAR_INVALIDPARAMERR},
      {"information: null attribute", [&] { return SKF_GetFileInfo(app_, name_.data(), nullptr); },
       SAR_INVALIDPARAMERR},
      {"information: long name", [&] { return SKF_GetFileInfo(app_, long_name.data(), &info); }, SAR_NAMELENERR},
      {"read: size 0", [&] { return SKF_ReadFile(app_, name_.data(), 0, 0, out, &length); }, SAR_INVALIDPARAMERR},
      {"read: no buffer (no size query)", [&] { return SKF_ReadFile(app_, name_.data(), 0, 1, nullptr, &length); },
       SAR_INVALIDPARAMERR},
      {"read: null length", [&] { return SKF_ReadFile(app_, name_.data(), 0, 1, out, nullptr); },
       SAR_INVALIDPARAMERR},
      {"read: long name", [&] { return SKF_ReadFile(app_, long_name.data(), 0, 1, out, &length); }, SAR_NAMELENERR},
      {"write: null data", [&] { return SKF_WriteFile(app_, name_.data(), 0, nullptr, 1); }, SAR_INVALIDPARAMERR},
      {"write: length 0", [&] { return SKF_WriteFile(app_, name_.data(), 0, out, 0); }, SAR_INVALIDPARAMERR},
      {"write: long name", [&] { return SKF_WriteFile(app_, long_name.data(), 0, out, 1); }, SAR_NAMELENERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Read and write check their arguments before they ask for the file information, so not even
  // that command is sent.
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace qvskf::testing
