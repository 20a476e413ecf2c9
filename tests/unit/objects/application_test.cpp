// Applications: the frames of the five commands, the slots they fill and clear, and their checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// The ten bytes that opening an application returns. The last two, 05 06, are the ID that the
// close command sends later.
constexpr const char* kRecordHex = "A0 A1 A2 A3 A4 A5 A6 A7 05 06";

class ApplicationTest : public ObjectsTest {};

TEST_F(ApplicationTest, CreateSendsTheEightyByteLayoutThenOpensAndFillsTheSlot) {
  // The exports take non-const character pointers, so names and PINs are kept in mutable strings
  // throughout these tests.
  std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters: no terminator in the field
  std::string admin = "12345678";
  std::string user = "87654321";
  // Creating takes two exchanges: an answer without data for the create command, then the record
  // for the open that follows it.
  QueueOk();
  QueueOk(Hex(kRecordHex));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(hdev_, name.data(), admin.data(), 10, user.data(), 5, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK);

  // The 80 bytes are the name (32), admin PIN (16), its retry count (4), user PIN (16), its retry
  // count (4), the rights (4) and a closing 04 02 00 20. Text is padded with zeros and numbers go
  // high byte first, so 10 retries become 00 00 00 0A.
  const std::string data = TextHex(name) + " 31 32 33 34 35 36 37 38" + " 00 00 00 00 00 00 00 00" +
                           " 00 00 00 0A" + " 38 37 36 35 34 33 32 31" + " 00 00 00 00 00 00 00 00" +
                           " 00 00 00 05" + " 00 00 00 FF" + " 04 02 00 20";
  ASSERT_EQ(Hex(data).size(), 80u);
  const std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 2u);
  // The two bytes after 12 count the rest of the frame: seven header bytes and 80 of data make 87,
  // or 0x57. For the open command it is 7 + 32 + 2 = 41, or 0x29, the last two bytes asking for
  // the ten-byte record.
  EXPECT_EQ(sent[0], Frame("12 00 57 80 20 00 00 00 00 50 " + data));
  EXPECT_EQ(sent[1], Frame("12 00 29 80 26 00 00 00 00 20 " + TextHex(name) + " 00 0A"));

  EXPECT_EQ(app, CurrentHandle(node(), HandleKind::kApplication));
  EXPECT_EQ(node().slots.application.open_marker, kApplicationOpenMarker);
  EXPECT_EQ(node().slots.application.device, &node());
  EXPECT_EQ(ToHex({node().slots.application.record, kApplicationRecordSize}), Frame(kRecordHex));
}

TEST_F(ApplicationTest, CreateDumpsThePinFieldsAsZerosButSendsThem) {
  LogCapture log;
  std::string name = "APP";
  // Thirteen characters leave three zero bytes in the 16-byte field. CreateChecksInOrder has a PIN
  // of 14 refused.
  std::string admin = "1234567890123";  // 13 characters
  std::string user = "ABC";
  QueueOk();
  QueueOk(Hex(kRecordHex));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(hdev_, name.data(), admin.data(), 3, user.data(), 3, SECURE_USER_ACCOUNT, &app),
            SAR_OK);

  // Both expected frames come from this one builder, so the sent and the logged form can differ
  // only in the two PIN fields.
  auto frame_with = [&](const std::string& admin_field, const std::string& user_field) {
    return Hex("12 00 57 80 20 00 00 00 00 50 41 50 50" + ToHex(Bytes(29, 0)) + admin_field + "00 00 00 03" +
               user_field + "00 00 00 03 00 00 00 10 04 02 00 20");
  };
  const Bytes sent = frame_with("31 32 33 34 35 36 37 38 39 30 31 32 33 00 00 00", "41 42 43" + ToHex(Bytes(13, 0)));
  const Bytes logged = frame_with(ToHex(Bytes(16, 0)), ToHex(Bytes(16, 0)));
  ASSERT_FALSE(device().SentFrames().empty());
  EXPECT_EQ(ToHex(device().SentFrames()[0]), ToHex(sent));

  // The log writes hex without spaces, so they are taken out before the search.
  std::string compact = ToHex(logged);
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  const std::string contents = log.Contents();
  EXPECT_NE(contents.find("SendData:: " + compact), std::string::npos) << contents;
  // The first search shows that a masked dump exists; this one shows that the admin PIN appears
  // nowhere else in the log either.
  EXPECT_EQ(contents.find("31323334353637383930313233"), std::string::npos);
}

TEST_F(ApplicationTest, FramesOfDeleteOpenCloseAndEnumerate) {
  std::string name = "APP";
  QueueOk();
  ASSERT_EQ(SKF_DeleteApplication(hdev_, name.data()), SAR_OK);
  QueueOk(Hex(kRecordHex));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(hdev_, name.data(), &app), SAR_OK);
  QueueOk();
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  QueueOk();
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumApplication(hdev_, nullptr, &size), SAR_OK);

  // SentHex gives the frames in the order of the calls, so the indexes below follow delete, open,
  // close and enumerate.
  const std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], Frame("12 00 0A 80 24 00 00 00 00 03 41 50 50"));
  EXPECT_EQ(sent[1], Frame("12 00 0C 80 26 00 00 00 00 03 41 50 50 00 0A"));
  EXPECT_EQ(sent[2], Frame("12 00 09 80 28 00 00 00 00 02 05 06"));  // the ID from the record's last two bytes
  // Enumerating has neither data nor an expected length, which leaves just the seven header bytes,
  // even though the caller asks for a size.
  EXPECT_EQ(sent[3], Frame("12 00 07 80 22 00 00 00 00 00"));
}

TEST_F(ApplicationTest, CreateAndDeleteClearTheHandleSlotAreaButNotTheDigest) {
  std::string name = "APP";
  std::string pin = "123456";
  struct Case {
    const char* label;
    bool create;
  };
  for (const Case& c : {Case{"create", true}, Case{"delete", false}}) {
    SCOPED_TRACE(c.label);
    // Both passes work on the same device record, and the first one empties it. Filling the slots
    // again is what gives the delete pass something to clear.
    OpenContainerSlot();
    FillKeyContexts();
    if (c.create) {
      QueueOk();
      QueueOk(Hex(kRecordHex));
      HAPPLICATION app = nullptr;
      ASSERT_EQ(SKF_CreateApplication(hdev_, name.data(), pin.data(), 3, pin.data(), 3, 0x11, &app), SAR_OK);
      // The application slot is cleared with the others and then filled by the open, so after a
      // create it is the only one of them in use.
      EXPECT_TRUE(node().slots.application.IsOpen());
    } else {
      QueueOk();
      ASSERT_EQ(SKF_DeleteApplication(hdev_, name.data()), SAR_OK);
      EXPECT_EQ(node().slots.application.open_marker, 0);
      EXPECT_EQ(node().slots.application.device, nullptr);
    }
    EXPECT_EQ(node().slots.container.open_marker, 0);
    EXPECT_EQ(node().slots.container.application, nullptr);
    EXPECT_EQ(node().slots.container.name[0], 0);
    EXPECT_EQ(node().slots.key.tag, 0u);
    EXPECT_EQ(node().slots.key.key_id[0], 0);
    EXPECT_EQ(node().slots.mac.tag, 0u);
    EXPECT_EQ(node().slots.agreement.device, nullptr);
    EXPECT_EQ(node().slots.agreement.agreement_id[3], 0);
    // The digest is kept outside the slots and outlives both commands, so a hash in progress is
    // not lost when applications change.
    EXPECT_EQ(node().hash.tag, kHashSlotTag);
    EXPECT_EQ(node().hash.device, &node());
  }
}

TEST_F(ApplicationTest, DeletingAnotherApplicationStillClosesTheOpenOne) {
  // The handle is kept to show what becomes of it when an application with a different name is
  // deleted.
  HAPPLICATION open = OpenApplicationSlot(kAppId);
  std::string other = "OTHER";
  QueueOk();
  ASSERT_EQ(SKF_DeleteApplication(hdev_, other.data()), SAR_OK);
  EXPECT_EQ(SentHex()[0], Frame("12 00 0C 80 24 00 00 00 00 05 4F 54 48 45 52"));
  // The old handle now refers to a closed slot.
  EXPECT_EQ(SKF_CreateFile(open, other.data(), 10, 0xFF, 0xFF), ERR_APPLICATION_NOT_OPEN);
}

TEST_F(ApplicationTest, OpenReplacesOnlyTheApplicationSlot) {
  OpenContainerSlot();
  FillKeyContexts();
  std::string name = "APP";
  // Twelve bytes come back where ten were asked for. FF FF must not reach the slot, or the ID
  // would no longer be its last two bytes, 08 09.
  QueueOk(Hex("B0 B1 B2 B3 B4 B5 B6 B7 08 09 FF FF"));  // longer than the record: the first ten count
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(hdev_, name.data(), &app), SAR_OK);
  EXPECT_EQ(ToHex({node().slots.application.record, kApplicationRecordSize}),
            Frame("B0 B1 B2 B3 B4 B5 B6 B7 08 09"));
  // Unlike create and delete, a plain open leaves the container, key and MAC slots alone.
  EXPECT_TRUE(node().slots.container.IsOpen());
  EXPECT_EQ(node().slots.key.tag, kKeySlotTag);
  EXPECT_EQ(node().slots.mac.tag, kMacSlotTag);
}

TEST_F(ApplicationTest, CloseClearsTheMarkerOnlyOnSuccess) {
  HAPPLICATION app = OpenApplicationSlot(kAppId);
  OpenContainerSlot();
  // The card's status 6985 is handed to the caller unchanged. The slot stays open after it, so the
  // same handle can be used to try the close again.
  device().QueueResponse(0x6985);
  EXPECT_EQ(SKF_CloseApplication(app), 0x6985u);
  EXPECT_TRUE(node().slots.application.IsOpen());

  QueueOk();
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_EQ(node().slots.application.open_marker, 0);
  EXPECT_EQ(node().slots.application.record[9], 0x02);  // the record stays
  EXPECT_TRUE(node().slots.container.IsOpen());          // and so does the container
}

TEST_F(ApplicationTest, CloseIgnoresTheConnectionMarker) {
  HAPPLICATION app = OpenApplicationSlot(kAppId);
  // The device exports refuse a record in this state with SAR_DEVICE_REMOVED; closing goes ahead
  // and still sends its command.
  node().connection_marker = 0;
  QueueOk();
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_EQ(SentCount(), 1u);
  // The marker is put back so that the record counts as connected again when the fixture is torn
  // down.
  node().connection_marker = kConnectionMarker;
}

TEST_F(ApplicationTest, ClosingWhatIsClosedSendsNothingAndLogsNoEndOrTip) {
  LogCapture log;
  struct Case {
    const char* label;
    const char* name;
    // One function pointer type serves both exports, so the rows need no lambdas.
    ULONG (*close)(HANDLE);
    HANDLE handle;
  };
  const Case cases[] = {
      // Handles of the two slots while they are closed.
      {"application", "SKF_CloseApplication", SKF_CloseApplication, IssueHandle(node(), HandleKind::kApplication)},
      {"container", "SKF_CloseContainer", SKF_CloseContainer, IssueHandle(node(), HandleKind::kContainer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log.Clear();
    // Closing twice is no error. The call returns after its start line, before the command, the
    // end line and the tip.
    EXPECT_EQ(c.close(c.handle), SAR_OK);
    EXPECT_EQ(SentCount(), 0u);
    const std::string contents = log.Contents();
    EXPECT_NE(contents.find(std::string(c.name) + " Start!"), std::string::npos);
    EXPECT_EQ(contents.find(std::string(c.name) + " End!"), std::string::npos);
    EXPECT_EQ(contents.find("<" + std::string(c.name) + ">:"), std::string::npos);
  }
}

TEST_F(ApplicationTest, CreateWhoseOpenFailsLeavesTheSlotsAsTheyWere) {
  OpenApplicationSlot(kAppId);
  OpenContainerSlot();
  FillKeyContexts();
  std::string name = "APP";
  std::string pin = "1234";
  QueueOk();
  // The create command succeeds and only the open is refused, with 6A8B, which maps to
  // SAR_APPLICATION_NOT_EXISTS. The slots are cleared only once the open has succeeded, so the
  // earlier application, container and key remain.
  device().QueueResponse(0x6A8B);
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(hdev_, name.data(), pin.data(), 3, pin.data(), 3, 0, &app),
            SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(SentCount(), 2u);
  // 02 is the last ID byte of the application opened at the start; the record in kRecordHex would
  // have left 06 here.
  EXPECT_EQ(node().slots.application.record[9], 0x02);
  EXPECT_TRUE(node().slots.container.IsOpen());
  EXPECT_EQ(node().slots.key.tag, kKeySlotTag);
}

TEST_F(ApplicationTest, HandleChecksComeFirst) {
  std::string name = "APP";
  std::string pin = "1234";
  ULONG size = 0;
  HAPPLICATION app = nullptr;
  DeviceNode stranger;  // never registered
  // The stranger carries valid markers, so a check that looked only at the markers would accept
  // it. It must be refused because it is not registered.
  stranger.connection_marker = kConnectionMarker;
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    ULONG expected;
  };
  const Case cases[] = {
      {"create, null", [&] { return SKF_CreateApplication(nullptr, name.data(), pin.data(), 3, pin.data(), 3, 0, &app); },
       SAR_INVALIDHANDLEERR},
      {"create, not registered",
       [&] { return SKF_CreateApplication(&stranger, name.data(), pin.data(), 3, pin.data(), 3, 0, &app); },
       SAR_INVALIDHANDLEERR},
      {"enumerate, null", [&] { return SKF_EnumApplication(nullptr, nullptr, &size); }, SAR_INVALIDHANDLEERR},
      {"enumerate, not registered", [&] { return SKF_EnumApplication(&stranger, nullptr, &size); },
       SAR_INVALIDHANDLEERR},
      {"delete, an application handle is no device", [&] { return SKF_DeleteApplication(OpenApplicationSlot(), name.data()); },
       SAR_INVALIDHANDLEERR},
      {"open, not registered", [&] { return SKF_OpenApplication(&stranger, name.data(), &app); },
       SAR_INVALIDHANDLEERR},
      {"close, null", [&] { return SKF_CloseApplication(nullptr); }, SAR_INVALIDHANDLEERR},
      {"close, not registered", [&] { return SKF_CloseApplication(&stranger.slots.application); },
       SAR_INVALIDHANDLEERR},
      {"close, a device handle", [&] { return SKF_CloseApplication(hdev_); }, SAR_INVALIDHANDLEERR},
  };
  // The lambdas capture the stranger by reference, so this marker is in place when the close row
  // runs.
  stranger.slots.application.open_marker = kApplicationOpenMarker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(ApplicationTest, DeviceExportsRefuseADisconnectedRecordBeforeTheirArguments) {
  node().connection_marker = 0;
  HAPPLICATION app = nullptr;
  std::string name = "APP";
  // The null name, null PINs, zero retry counts and rights 0x02 would each give the argument
  // checks something to refuse, so SAR_DEVICE_REMOVED shows that the connection is looked at
  // first.
  EXPECT_EQ(SKF_CreateApplication(hdev_, nullptr, nullptr, 0, nullptr, 0, 0x02, &app), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_EnumApplication(hdev_, nullptr, nullptr), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_DeleteApplication(hdev_, nullptr), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_OpenApplication(hdev_, name.data(), &app), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SentCount(), 0u);
  node().connection_marker = kConnectionMarker;
}

TEST_F(ApplicationTest, CreateChecksInOrder) {
  std::string ok_name = "APP";
  // One character more than the 32-byte name field holds.
  std::string long_name = Chars(33);
  std::string pin = "1234";
  std::string long_pin = Chars(14, '1');
  std::string empty;
  HAPPLICATION app = nullptr;
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    ULONG expected;
  };
  // A row named "before" has two faults, and its result tells which check ran first. Null pointers
  // come before lengths, the name's length before the PINs, and both PINs before the retry counts:
  // admin retry 0 with an empty user PIN still gives SAR_PIN_LEN_RANGE.
  const Case cases[] = {
      {"null name before long PIN",
       [&] { return SKF_CreateApplication(hdev_, nullptr, long_pin.data(), 3, pin.data(), 3, 0, &app); },
       SAR_INVALIDPARAMERR},
      {"null handle pointer",
       [&] { return SKF_CreateApplication(hdev_, ok_name.data(), pin.data(), 3, pin.data(), 3, 0, nullptr); },
       SAR_INVALIDPARAMERR},
      {"long name before bad PIN",
       [&] { return SKF_CreateApplication(hdev_, long_name.data(), empty.data(), 3, pin.data(), 3, 0, &app); },
       SAR_NAMELENERR},
      {"bad admin PIN before retry 0",
       [&] { return SKF_CreateApplication(hdev_, ok_name.data(), long_pin.data(), 0, pin.data(), 3, 0, &app); },
       SAR_PIN_LEN_RANGE},
      {"bad user PIN before retry 0",
       [&] { return SKF_CreateApplication(hdev_, ok_name.data(), pin.data(), 0, empty.data(), 3, 0, &app); },
       SAR_PIN_LEN_RANGE},
      {"user retry 0 before bad rights",
       [&] { return SKF_CreateApplication(hdev_, ok_name.data(), pin.data(), 3, pin.data(), 0, 0x02, &app); },
       SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  // A refused argument must stop the call before the card is asked, or an application could be
  // created from half-checked input.
  EXPECT_EQ(SentCount(), 0u);
}

}  // namespace
}  // namespace qvskf::testing
