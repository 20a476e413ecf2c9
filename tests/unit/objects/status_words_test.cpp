// The card's status words as the application, file and container exports report them: the few each
// command maps, and every other one passed through unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// Shares the fixture's hdev_ and scripted device; the tests judge an export by its return value or
// by the log it leaves.
class StatusWordTest : public ObjectsTest {};

// Every row scripts the card's answers, runs one export and compares the returned code. The rows
// called unmapped use a status word that another command translates: 6A8B becomes
// SAR_APPLICATION_NOT_EXISTS from an open but comes back as 0x6A8B from a close. This holds the
// translation to the command, so one table shared by all exports would fail here.
TEST_F(StatusWordTest, MappedAndPassedThrough) {
  std::string name = "N1";
  std::string pin = "1234";
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  ULONG size = 7;
  BYTE buffer[16] = {};
  ULONG length = sizeof buffer;
  ULONG type = 0;
  // Answers the first command of the read and write rows, so that 6982 meets the command after it.
  // Without this answer the status word would hit the first command, and the row would no longer
  // reach the read or write itself.
  const Bytes info = Hex("00 00 00 10 00 00 00 FF 00 00 00 FF");
  // The lambdas capture by reference and run only in the loop below, so the handles and buffers
  // they name must outlive the table.
  auto create_app = [&] { return SKF_CreateApplication(hdev_, name.data(), pin.data(), 3, pin.data(), 3, 0xFF, &app); };
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    // An empty list puts the status word on the first command. {{}} holds one empty answer, so the
    // status word falls on the second: creating an application or a container is followed by
    // opening it, and the open has a mapping of its own.
    std::vector<Bytes> ok_answers;  // answered 9000 before the status word under test
    std::uint16_t status;
    // For an unmapped status this is the word itself widened to ULONG, as 0x6A84 gives 0x00006A84.
    ULONG expected;
  };
  // The create application rows show both stages: with {} the create command gets 6A8B and returns
  // it raw, while with {{}} the create succeeds, the open gets 6A8B, and the result is
  // SAR_APPLICATION_NOT_EXISTS. The container rows do the same with 6A91.
  const Case cases[] = {
      {"create application 6A84", create_app, {}, 0x6A84, SAR_NO_ROOM},
      {"create application 6A89", create_app, {}, 0x6A89, SAR_APPLICATION_EXISTS},
      {"create application, its open 6A8B", create_app, {{}}, 0x6A8B, SAR_APPLICATION_NOT_EXISTS},
      {"create application 6A8B unmapped", create_app, {}, 0x6A8B, 0x6A8Bu},
      {"open application 6A8B", [&] { return SKF_OpenApplication(hdev_, name.data(), &app); }, {}, 0x6A8B,
       SAR_APPLICATION_NOT_EXISTS},
      {"open application 6A88 unmapped", [&] { return SKF_OpenApplication(hdev_, name.data(), &app); }, {}, 0x6A88,
       0x6A88u},
      {"close application 6A88", [&] { return SKF_CloseApplication(OpenApplicationSlot()); }, {}, 0x6A88,
       SAR_APPLICATION_NOT_EXISTS},
      {"close application 6A8B unmapped", [&] { return SKF_CloseApplication(OpenApplicationSlot()); }, {}, 0x6A8B,
       0x6A8Bu},
      {"delete application 6A88 unmapped", [&] { return SKF_DeleteApplication(hdev_, name.data()); }, {}, 0x6A88,
       0x6A88u},
      {"create file 6A92", [&] { return SKF_CreateFile(OpenApplicationSlot(), name.data(), 16, 0xFF, 0xFF); }, {},
       0x6A92, SAR_FILE_ALREADY_EXIST},
      {"create file 6A84 unmapped",
       [&] { return SKF_CreateFile(OpenApplicationSlot(), name.data(), 16, 0xFF, 0xFF); }, {}, 0x6A84, 0x6A84u},
      {"delete file 6A92 unmapped", [&] { return SKF_DeleteFile(OpenApplicationSlot(), name.data()); }, {}, 0x6A92,
       0x6A92u},
      {"file information 6A82", [&] {
         FILEATTRIBUTE attribute{};
         return SKF_GetFileInfo(OpenApplicationSlot(), name.data(), &attribute);
       }, {}, 0x6A82, 0x6A82u},
      {"read file 6982", [&] { return SKF_ReadFile(OpenApplicationSlot(), name.data(), 0, 1, buffer, &length); },
       {info}, 0x6982, 0x6982u},
      {"write file 6982", [&] { return SKF_WriteFile(OpenApplicationSlot(), name.data(), 0, buffer, 1); }, {info},
       0x6982, 0x6982u},
      {"create container 6E02", [&] { return SKF_CreateContainer(OpenApplicationSlot(), name.data(), &container); },
       {}, 0x6E02, SAR_CONTAINER_EXISTS},
      {"create container, its open 6A91",
       [&] { return SKF_CreateContainer(OpenApplicationSlot(), name.data(), &container); }, {{}}, 0x6A91,
       SAR_CONTAINER_NOT_EXISTS},
      {"create container 6A91 unmapped",
       [&] { return SKF_CreateContainer(OpenApplicationSlot(), name.data(), &container); }, {}, 0x6A91, 0x6A91u},
      {"open container 6A91", [&] { return SKF_OpenContainer(OpenApplicationSlot(), name.data(), &container); }, {},
       0x6A91, SAR_CONTAINER_NOT_EXISTS},
      {"open container 6E02 unmapped",
       [&] { return SKF_OpenContainer(OpenApplicationSlot(), name.data(), &container); }, {}, 0x6E02, 0x6E02u},
      {"delete container 6A91 unmapped", [&] { return SKF_DeleteContainer(OpenApplicationSlot(), name.data()); }, {},
       0x6A91, 0x6A91u},
      {"close container 6A88 unmapped", [&] { return SKF_CloseContainer(OpenContainerSlot()); }, {}, 0x6A88,
       0x6A88u},
      {"container type 6A88", [&] { return SKF_GetContainerType(OpenContainerSlot(), &type); }, {}, 0x6A88, 0x6A88u},
      {"import certificate 6A84 unmapped",
       [&] { return SKF_ImportCertificate(OpenContainerSlot(), 1, buffer, 4); }, {}, 0x6A84, 0x6A84u},
      {"export certificate 6A88", [&] { return SKF_ExportCertificate(OpenContainerSlot(), 0, buffer, &length); }, {},
       0x6A88, 0x6A88u},
      {"enumerate applications 6A89 unmapped", [&] { return SKF_EnumApplication(hdev_, nullptr, &size); }, {},
       0x6A89, 0x6A89u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The successful answers go into the queue ahead of the status word because the commands
    // consume them in that order.
    for (const Bytes& answer : c.ok_answers) QueueOk(answer);
    device().QueueResponse(c.status);
    EXPECT_EQ(c.call(), c.expected);
    device().ClearRecord();
  }
}

// 6A8B is a mapped status for an open, so the log must carry the code the caller receives,
// 0A00002E, and not the card's own word.
TEST_F(StatusWordTest, EveryFailureWritesAnErrorTipWithItsCode) {
  // The capture has to exist before the call, or the start line would be missed.
  LogCapture log;
  std::string name = "N1";
  HAPPLICATION app = nullptr;
  device().QueueResponse(0x6A8B);
  ASSERT_EQ(SKF_OpenApplication(hdev_, name.data(), &app), SAR_APPLICATION_NOT_EXISTS);
  const std::string contents = log.Contents();
  EXPECT_NE(contents.find("SKF_OpenApplication Start!"), std::string::npos);
  EXPECT_NE(contents.find("<SKF_OpenApplication>:"), std::string::npos);
  EXPECT_NE(contents.find(":0A00002E"), std::string::npos);
  // A failed call leaves its start line without an end line, which is how a failure shows in the
  // log.
  EXPECT_EQ(contents.find("SKF_OpenApplication End!"), std::string::npos);
}

}  // namespace
}  // namespace qvskf::testing
