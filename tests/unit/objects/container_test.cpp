// Containers and certificates: the frames of the eight commands, the container slot they fill and
// clear, and the certificate hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

class ContainerTest : public ObjectsTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because opening the application slot needs its device
    // record.
    ObjectsTest::SetUp();
    app_ = OpenApplicationSlot(kAppId);
  }
  // The open application that the container exports work under. Its ID appears in the frames as 01
  // 02.
  HAPPLICATION app_ = nullptr;
  std::string name_ = "C1";
};

TEST_F(ContainerTest, FramesOfTheEightCommands) {
  HCONTAINER container = nullptr;
  ULONG size = 0;
  ULONG type = 0;
  BYTE cert[] = {0x30, 0x82, 0x01};
  ULONG cert_length = 0;
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    std::vector<Bytes> answers;
    std::vector<std::string> frames;
  };
  // Creating a container ends with the same open command that SKF_OpenContainer sends, so two rows
  // share this frame.
  const std::string open_c1 = Frame("12 00 0D 80 42 00 00 00 00 04 01 02 43 31 00 02");
  // Container commands start their data with the application ID, followed by the name or by the
  // container ID, 03 04 here. An import adds the flag byte, a four-byte length and the
  // certificate: 4 + 1 + 4 + 3 = 12, the 0C in its frame. An export puts the flag into the header
  // instead.
  const Case cases[] = {
      {"create, then open", [&] { return SKF_CreateContainer(app_, name_.data(), &container); },
       {Hex("00 00"), Hex("07 08")}, {Frame("12 00 0D 80 40 00 00 00 00 04 01 02 43 31 00 02"), open_c1}},
      {"open", [&] { return SKF_OpenContainer(app_, name_.data(), &container); }, {Hex("07 08")}, {open_c1}},
      {"enumerate: application ID, no Le", [&] { return SKF_EnumContainer(app_, nullptr, &size); }, {},
       {Frame("12 00 09 80 46 00 00 00 00 02 01 02")}},
      {"delete", [&] { return SKF_DeleteContainer(app_, name_.data()); }, {},
       {Frame("12 00 0B 80 48 00 00 00 00 04 01 02 43 31")}},
      {"type: the name stored in the slot",
       [&] { return SKF_GetContainerType(OpenContainerSlot(kContainerId, "con"), &type); },
       {Hex("02 00 00 00 01 00 00 00 02 03 04")}, {Frame("12 00 0E 80 4A 00 00 00 00 05 01 02 63 6F 6E 00 0B")}},
      {"import, signing", [&] { return SKF_ImportCertificate(OpenContainerSlot(), 1, cert, sizeof cert); }, {},
       {Frame("12 00 13 80 4C 00 00 00 00 0C 01 02 03 04 01 00 00 00 03 30 82 01")}},
      {"import, exchange", [&] { return SKF_ImportCertificate(OpenContainerSlot(), 0, cert, sizeof cert); }, {},
       {Frame("12 00 13 80 4C 00 00 00 00 0C 01 02 03 04 00 00 00 00 03 30 82 01")}},
      {"export, signing: the flag is P1",
       [&] { return SKF_ExportCertificate(OpenContainerSlot(), 1, nullptr, &cert_length); },
       {Hex("00 00 00 01 30")}, {Frame("12 00 0D 80 4E 01 00 00 00 04 01 02 03 04 00 00")}},
      {"export, exchange", [&] { return SKF_ExportCertificate(OpenContainerSlot(), 0, nullptr, &cert_length); },
       {Hex("00 00 00 01 30")}, {Frame("12 00 0D 80 4E 00 00 00 00 04 01 02 03 04 00 00")}},
      {"close", [&] { return SKF_CloseContainer(OpenContainerSlot()); }, {},
       {Frame("12 00 0B 80 44 00 00 00 00 04 01 02 03 04")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the frames of the current row may be compared; those of the rows before it would make
    // the list too long.
    device().ClearRecord();
    // A row without answers queues nothing and still expects SAR_OK. The create row queues two,
    // one for each exchange.
    for (const Bytes& answer : c.answers) QueueOk(answer);
    EXPECT_EQ(c.call(), SAR_OK);
    EXPECT_EQ(SentHex(), c.frames);
  }
}

TEST_F(ContainerTest, OpenFillsTheSlotAndDiscardsTheSessionKey) {
  OpenContainerSlot(0x0A0B, "old");
  FillKeyContexts();
  // The handle is issued before the open, so that it can be followed through the change of
  // container.
  HANDLE key = IssueHandle(node(), HandleKind::kKey);
  HCONTAINER container = nullptr;
  QueueOk(Hex("07 08"));
  ASSERT_EQ(SKF_OpenContainer(app_, name_.data(), &container), SAR_OK);

  const ContainerSlot& slot = node().slots.container;
  EXPECT_EQ(container, CurrentHandle(node(), HandleKind::kContainer));
  EXPECT_EQ(slot.open_marker, kContainerOpenMarker);
  EXPECT_EQ(slot.application, &node().slots.application);
  // The old name is one letter longer than the new one. If the field were not cleared, "C1"
  // written over "old" would leave a "d" behind it, so all 64 bytes are compared.
  EXPECT_EQ(std::string(slot.name, sizeof slot.name), std::string("C1") + std::string(62, '\0'));
  EXPECT_EQ(slot.container_id[0], 0x07);
  EXPECT_EQ(slot.container_id[1], 0x08);
  // The key handle still names its slot, but the slot no longer holds a key.
  EXPECT_EQ(FindKeySlot(key).get(), &node().slots.key);
  EXPECT_FALSE(FindKeySlot(key)->IsLive());
  EXPECT_EQ(node().slots.mac.tag, 0u);
  EXPECT_EQ(node().slots.agreement.device, nullptr);
  // The digest belongs to the device and not to the container, so it outlives the key, MAC and
  // agreement contexts.
  EXPECT_EQ(node().hash.tag, kHashSlotTag);
}

TEST_F(ContainerTest, FailedOpenLeavesTheSlotsAsTheyWere) {
  OpenContainerSlot(0x0A0B, "old");
  FillKeyContexts();
  HCONTAINER container = nullptr;
  // Status 6A91 maps to SAR_CONTAINER_NOT_EXISTS. Nothing is cleared before the card has accepted
  // the open, so the old container and its key stay usable.
  device().QueueResponse(0x6A91);
  EXPECT_EQ(SKF_OpenContainer(app_, name_.data(), &container), SAR_CONTAINER_NOT_EXISTS);
  EXPECT_EQ(container, nullptr);
  EXPECT_TRUE(node().slots.container.IsOpen());
  EXPECT_EQ(node().slots.container.container_id[1], 0x0B);
  EXPECT_EQ(node().slots.key.tag, kKeySlotTag);
}

TEST_F(ContainerTest, CreateWhoseOpenFailsLeavesNoContainerOpen) {
  OpenContainerSlot(0x0A0B, "old");
  FillKeyContexts();
  HCONTAINER container = nullptr;
  // The create itself succeeds, and that is enough to close the old container and drop its key.
  // The refused open then leaves the slot empty. SKF_CreateApplication differs: it keeps the old
  // slots when its open fails.
  QueueOk(Hex("00 00"));
  device().QueueResponse(0x6A91);
  EXPECT_EQ(SKF_CreateContainer(app_, name_.data(), &container), SAR_CONTAINER_NOT_EXISTS);
  EXPECT_EQ(container, nullptr);
  EXPECT_FALSE(node().slots.container.IsOpen());
  EXPECT_EQ(node().slots.key.tag, 0u);
  EXPECT_EQ(node().hash.tag, kHashSlotTag);
}

TEST_F(ContainerTest, ASixtyFourCharacterNameFillsTheNameField) {
  std::string name = Chars(64, 'K');
  HCONTAINER container = nullptr;
  QueueOk(Hex("00 00"));
  QueueOk(Hex("07 08"));
  ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &container), SAR_OK);
  // A name of 64 characters leaves no room for a terminator, so the length is passed explicitly;
  // reading up to a zero byte would run on into the next field.
  EXPECT_EQ(std::string(node().slots.container.name, kContainerNameSize), name);
  // The type command then sends the whole stored name, and no more.
  device().ClearRecord();
  ULONG type = 0;
  QueueOk(Hex("01 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  // The data length 0x42 is 66: two bytes of application ID and 64 of name. With seven header
  // bytes and two for the expected length the frame counts 75, or 0x4B.
  EXPECT_EQ(SentHex()[0], Frame("12 00 4B 80 4A 00 00 00 00 42 01 02 " + TextHex(name) + " 00 0B"));
}

TEST_F(ContainerTest, DeleteClosesWhicheverContainerWasOpen) {
  // The open container has a different name from the one deleted, which shows that the slot is
  // cleared without comparing names.
  OpenContainerSlot(0x0A0B, "other");
  FillKeyContexts();
  QueueOk();
  ASSERT_EQ(SKF_DeleteContainer(app_, name_.data()), SAR_OK);
  EXPECT_FALSE(node().slots.container.IsOpen());
  EXPECT_EQ(node().slots.key.tag, 0u);
  EXPECT_EQ(node().slots.mac.tag, 0u);
  // Only the container and what hangs on it go; the application stays open for further calls.
  EXPECT_TRUE(node().slots.application.IsOpen());
  EXPECT_EQ(node().hash.tag, kHashSlotTag);
}

TEST_F(ContainerTest, CloseKeepsTheSlotAndUsesTheApplicationIdEvenWhenItIsClosed) {
  HCONTAINER container = OpenContainerSlot(kContainerId, "con");
  node().slots.application.open_marker = 0;  // the application was closed; its container was not
  // The first close is refused by the card and must leave the slot open, so that the second one
  // still has a container to close.
  device().QueueResponse(0x6985);
  EXPECT_EQ(SKF_CloseContainer(container), 0x6985u);
  EXPECT_TRUE(node().slots.container.IsOpen());
  QueueOk();
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  // Index 1 is the second attempt. It still carries 01 02, because closing an application clears
  // its marker and leaves the ID in the slot.
  EXPECT_EQ(SentHex()[1], Frame("12 00 0B 80 44 00 00 00 00 04 01 02 03 04"));
  EXPECT_EQ(node().slots.container.open_marker, 0);
  // Only the marker tells a closed container from an open one: name and ID remain, so code that
  // reads them has to check the marker first.
  EXPECT_EQ(std::string(node().slots.container.name), "con");
  EXPECT_EQ(node().slots.container.container_id[1], 0x04);
}

TEST_F(ContainerTest, TypeStoresTheRecordAndHandsOverTheTypeByte) {
  HCONTAINER container = OpenContainerSlot();
  ULONG type = 0;
  // The eleven bytes split into 1 + 4 + 4 + 1 + 1, with the four-byte numbers high byte first, so
  // 11 22 33 44 becomes 0x11223344. The type 0x82 has its top bit set, which would show a sign
  // extension as 0xFFFFFF82.
  QueueOk(Hex("82 11 22 33 44 55 66 77 88 99 AA"));
  ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  EXPECT_EQ(type, 0x82u);  // zero-extended
  const ContainerTypeRecord& record = node().slots.container.type_record;
  EXPECT_EQ(record.type, 0x82);
  EXPECT_EQ(record.first, 0x11223344u);
  EXPECT_EQ(record.second, 0x55667788u);
  EXPECT_EQ(record.third, 0x99);
  EXPECT_EQ(record.fourth, 0xAA);
}

TEST_F(ContainerTest, ExportHandsTheCertificateOverByTheSizeRule) {
  // The answer starts with the certificate's length in four bytes; only the 30 82 01 02 after it
  // is handed over.
  const Bytes answer = Hex("00 00 00 04 30 82 01 02");
  struct Case {
    const char* label;
    bool buffer;
    ULONG length_in;
    std::uint16_t status;
    ULONG expected;
    ULONG length_out;
    bool copied;
  };
  // A null buffer asks for the size and ignores the length passed in. When the room is one byte
  // short, neither buffer nor length changes: the caller gets 3 back, not the 4 it needs, and has
  // to ask for the size separately.
  const Case cases[] = {
      {"size query, whatever length is passed", false, 1, 0x9000, SAR_OK, 4, false},
      {"exact room", true, 4, 0x9000, SAR_OK, 4, true},
      {"more room", true, 6, 0x9000, SAR_OK, 4, true},
      {"room one short", true, 3, 0x9000, SAR_BUFFER_TOO_SMALL, 3, false},
      {"card refusal", true, 6, 0x6A82, 0x6A82u, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HCONTAINER container = OpenContainerSlot();
    BYTE out[6];
    // The fill value makes an untouched buffer recognisable.
    std::memset(out, 0xEE, sizeof out);
    ULONG length = c.length_in;
    device().QueueResponse(c.status, c.status == 0x9000 ? answer : Bytes{});
    EXPECT_EQ(SKF_ExportCertificate(container, 1, c.buffer ? out : nullptr, &length), c.expected);
    EXPECT_EQ(length, c.length_out);
    EXPECT_EQ(ToHex(Bytes(out, out + 4)), c.copied ? Frame("30 82 01 02") : Frame("EE EE EE EE"));
    // The fifth byte lies past the certificate even when there is room for six, so it must never
    // be written.
    EXPECT_EQ(out[4], 0xEE);
  }
}

TEST_F(ContainerTest, ContainerHandleChecks) {
  BYTE cert[4] = {};
  ULONG length = sizeof cert;
  ULONG type = 0;
  // This slot has the right marker and points to the real application, but no handle was issued
  // for it. It is refused all the same, so the contents of a slot do not make it a handle.
  ContainerSlot stranger{};
  stranger.open_marker = kContainerOpenMarker;
  stranger.application = &node().slots.application;
  // The handle is issued while the container is open, and only then is the slot closed.
  HCONTAINER closed = OpenContainerSlot();
  node().slots.container.open_marker = 0;  // closed since
  struct Case {
    const char* label;
    std::function<ULONG(HCONTAINER)> call;
    ULONG on_closed;
  };
  const Case cases[] = {
      {"type", [&](HCONTAINER h) { return SKF_GetContainerType(h, &type); }, SAR_INVALIDHANDLEERR},
      {"import", [&](HCONTAINER h) { return SKF_ImportCertificate(h, 1, cert, sizeof cert); }, SAR_INVALIDHANDLEERR},
      {"export", [&](HCONTAINER h) { return SKF_ExportCertificate(h, 1, cert, &length); }, SAR_INVALIDHANDLEERR},
      {"close", [&](HCONTAINER h) { return SKF_CloseContainer(h); }, SAR_OK},
  };
  // The three exports that need a container refuse the closed one as an invalid handle. Closing it
  // again reports SAR_OK without sending anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(c.call(&stranger), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(c.call(app_), SAR_INVALIDHANDLEERR);  // an application handle is no container
    EXPECT_EQ(c.call(closed), c.on_closed);
  }
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(ContainerTest, ApplicationHandleChecks) {
  HCONTAINER container = nullptr;
  ULONG size = 0;
  ApplicationSlot stranger{};
  stranger.open_marker = kApplicationOpenMarker;
  struct Case {
    const char* label;
    std::function<ULONG(HAPPLICATION)> call;
  };
  const Case cases[] = {
      {"create", [&](HAPPLICATION a) { return SKF_CreateContainer(a, name_.data(), &container); }},
      {"delete", [&](HAPPLICATION a) { return SKF_DeleteContainer(a, name_.data()); }},
      {"enumerate", [&](HAPPLICATION a) { return SKF_EnumContainer(a, nullptr, &size); }},
      {"open", [&](HAPPLICATION a) { return SKF_OpenContainer(a, name_.data(), &container); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(c.call(&stranger), SAR_INVALIDHANDLEERR);
    // The handle stays valid while its application is closed, so the result is
    // ERR_APPLICATION_NOT_OPEN and not an invalid handle.
    node().slots.application.open_marker = 0;
    EXPECT_EQ(c.call(app_), ERR_APPLICATION_NOT_OPEN);
    // The next row needs the application open again, so that its first two refusals come from the
    // handle alone.
    node().slots.application.open_marker = kApplicationOpenMarker;
  }
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(ContainerTest, ArgumentChecksInOrder) {
  // One character longer than the container name field. It is paired with a null handle pointer to
  // show that the pointer is looked at first.
  std::string long_name = Chars(65);
  HCONTAINER container = nullptr;
  BYTE cert[4] = {};
  ULONG length = sizeof cert;
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    ULONG expected;
  };
  // Only flags 0 and 1 are accepted; the -1 row shows that the flag is not read as "anything but
  // zero". The row with length 5000 passes a four-byte array, so the call has to be refused before
  // the certificate is read.
  const Case cases[] = {
      {"create: null name", [&] { return SKF_CreateContainer(app_, nullptr, &container); }, SAR_INVALIDPARAMERR},
      {"create: null handle pointer", [&] { return SKF_CreateContainer(app_, long_name.data(), nullptr); },
       SAR_INVALIDPARAMERR},
      {"open: null handle pointer", [&] { return SKF_OpenContainer(app_, name_.data(), nullptr); },
       SAR_INVALIDPARAMERR},
      {"delete: null name", [&] { return SKF_DeleteContainer(app_, nullptr); }, SAR_INVALIDPARAMERR},
      {"enumerate: null size", [&] { return SKF_EnumContainer(app_, nullptr, nullptr); }, SAR_INVALIDPARAMERR},
      {"type: null type", [&] { return SKF_GetContainerType(OpenContainerSlot(), nullptr); }, SAR_INVALIDPARAMERR},
      {"import: null certificate", [&] { return SKF_ImportCertificate(OpenContainerSlot(), 1, nullptr, 4); },
       SAR_INVALIDPARAMERR},
      {"import: length 0 before a bad flag", [&] { return SKF_ImportCertificate(OpenContainerSlot(), 2, cert, 0); },
       SAR_INVALIDPARAMERR},
      {"import: bad flag before a long certificate",
       [&] { return SKF_ImportCertificate(OpenContainerSlot(), 2, cert, 5000); }, SAR_INVALIDPARAMERR},
      {"export: null length", [&] { return SKF_ExportCertificate(OpenContainerSlot(), 1, cert, nullptr); },
       SAR_INVALIDPARAMERR},
      {"export: flag 2", [&] { return SKF_ExportCertificate(OpenContainerSlot(), 2, cert, &length); },
       SAR_INVALIDPARAMERR},
      {"export: flag -1", [&] { return SKF_ExportCertificate(OpenContainerSlot(), -1, cert, &length); },
       SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Opening a container slot in the fixture sends nothing either, so the count covers the exports
  // alone.
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(ContainerTest, AnEmptyContainerNameIsSent) {
  std::string empty;
  HCONTAINER container = nullptr;
  QueueOk(Hex("07 08"));
  EXPECT_EQ(SKF_OpenContainer(app_, empty.data(), &container), SAR_OK);
  // An empty name is not refused as an argument: the data is just the two bytes of the application
  // ID, and the card decides what to make of it.
  EXPECT_EQ(SentHex()[0], Frame("12 00 0B 80 42 00 00 00 00 02 01 02 00 02"));
}

}  // namespace
}  // namespace qvskf::testing
