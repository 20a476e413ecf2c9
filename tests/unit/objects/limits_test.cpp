// Length and value limits at their boundaries: the last accepted value is sent, the first refused
// one is refused with its code before anything (or before anything but the file information) goes
// to the card.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "objects_fixture.h"

namespace qvskf::testing {
namespace {

// Checks length and value limits from both sides through one table. Small factories turn limit
// values into deferred calls, and each row pairs such a call with the card answers it consumes,
// the expected code and the number of frames sent. The frame count shows where a refusal happened:
// 0 means before any exchange, 1 for a file read or write means after the information command,
// whose reported size sets the range.
class LimitsTest : public ObjectsTest {};

TEST_F(LimitsTest, Boundaries) {
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  std::string pin = "1234";
  std::string file = "F1";
  // Larger than the longest transfer tried, 257 bytes, so a refusal never comes from lack of room.
  BYTE data[300] = {};
  ULONG length = sizeof data;
  // The 10-byte answer to the open command that application creation sends after its create
  // command; hence two answers and two frames in those rows.
  const Bytes record = Hex("A0 A1 A2 A3 A4 A5 A6 A7 01 02");
  const Bytes info_256 = Hex("00 00 01 00 00 00 00 FF 00 00 00 FF");  // a 256-byte file
  // The strings are captured by value because the call runs long after the factory's parameters
  // are gone. The lambda is mutable so that data() on those copies gives a writable pointer; app
  // is captured by reference to outlive the call.
  auto create_app = [&](std::string name, std::string admin, std::string user, ULONG rights) {
    return [=, &app, this]() mutable {
      return SKF_CreateApplication(hdev_, name.data(), admin.data(), 3, user.data(), 3, rights, &app);
    };
  };
  // The application slot is opened when the row runs, not while the table is being built.
  auto create_file = [&](std::string name, ULONG size, ULONG read, ULONG write) {
    return [=, this]() mutable { return SKF_CreateFile(OpenApplicationSlot(), name.data(), size, read, write); };
  };
  auto open_container = [&](std::string name) {
    return [=, &container, this]() mutable {
      return SKF_OpenContainer(OpenApplicationSlot(), name.data(), &container);
    };
  };
  // The buffer really has the stated size, so even the accepted 4096-byte call reads only memory
  // that exists.
  auto import_cert = [&](ULONG size) {
    return [=, this]() mutable {
      Bytes cert(size, 0x30);
      return SKF_ImportCertificate(OpenContainerSlot(), 1, cert.data(), size);
    };
  };
  // The length is both input and output, so it is reset on each run; otherwise one row's result
  // would become the next row's room.
  auto read = [&](ULONG offset, ULONG size) {
    // Without mutable the captured file name is const, which is why the call needs the const_cast.
    return [=, &data, &length, this] {
      length = sizeof data;
      return SKF_ReadFile(OpenApplicationSlot(), const_cast<char*>(file.c_str()), offset, size, data, &length);
    };
  };
  auto write = [&](ULONG offset, ULONG size) {
    return [=, &data, this] {
      return SKF_WriteFile(OpenApplicationSlot(), const_cast<char*>(file.c_str()), offset, data, size);
    };
  };
  struct Case {
    const char* label;
    std::function<ULONG()> call;
    std::vector<Bytes> answers;
    ULONG expected;
    std::size_t frames;
  };
  // A range is valid when offset + size is at most the 256 bytes reported: 255 + 1 passes, while
  // 256 + 1, 0 + 257 and 1 + 256 fail. The offset 0xFFFFFFFF with size 2 adds up to 1 in 32-bit
  // arithmetic, so a plain comparison of the sum would let it through; this row requires the
  // refusal.
  const Case cases[] = {
      {"application name of 32", create_app(Chars(32), pin, pin, 0xFF), {{}, record}, SAR_OK, 2},
      {"application name of 33", create_app(Chars(33), pin, pin, 0xFF), {}, SAR_NAMELENERR, 0},
      {"application name of 33 to open",
       [&] {
         std::string name = Chars(33);
         return SKF_OpenApplication(hdev_, name.data(), &app);
       },
       {}, SAR_NAMELENERR, 0},
      {"application name of 33 to delete",
       [&] {
         std::string name = Chars(33);
         return SKF_DeleteApplication(hdev_, name.data());
       },
       {}, SAR_NAMELENERR, 0},
      {"admin PIN of 13", create_app("A", Chars(13, '1'), pin, 0xFF), {{}, record}, SAR_OK, 2},
      {"admin PIN of 14", create_app("A", Chars(14, '1'), pin, 0xFF), {}, SAR_PIN_LEN_RANGE, 0},
      {"admin PIN empty", create_app("A", "", pin, 0xFF), {}, SAR_PIN_LEN_RANGE, 0},
      {"user PIN of 13", create_app("A", pin, Chars(13, '1'), 0xFF), {{}, record}, SAR_OK, 2},
      {"user PIN of 14", create_app("A", pin, Chars(14, '1'), 0xFF), {}, SAR_PIN_LEN_RANGE, 0},
      {"user PIN empty", create_app("A", pin, "", 0xFF), {}, SAR_PIN_LEN_RANGE, 0},
      {"create-file rights 0x11", create_app("A", pin, pin, 0x11), {{}, record}, SAR_OK, 2},
      {"create-file rights 0x02", create_app("A", pin, pin, 0x02), {}, SAR_INVALIDPARAMERR, 0},
      {"file name of 32", create_file(Chars(32), 16, 0xFF, 0xFF), {}, SAR_OK, 1},
      {"file name of 33", create_file(Chars(33), 16, 0xFF, 0xFF), {}, SAR_NAMELENERR, 0},
      {"file size 8191", create_file("F", 8191, 0xFF, 0xFF), {}, SAR_OK, 1},
      {"file size 8192", create_file("F", 8192, 0xFF, 0xFF), {}, ERR_FILE_TOO_LARGE, 0},
      {"file size 0", create_file("F", 0, 0xFF, 0xFF), {}, SAR_INVALIDPARAMERR, 0},
      {"file rights 0x11", create_file("F", 16, 0x11, 0x11), {}, SAR_OK, 1},
      {"file read rights 0x02", create_file("F", 16, 0x02, 0xFF), {}, SAR_INVALIDPARAMERR, 0},
      {"file write rights 0x02", create_file("F", 16, 0xFF, 0x02), {}, SAR_INVALIDPARAMERR, 0},
      {"container name of 64", open_container(Chars(64)), {Hex("07 08")}, SAR_OK, 1},
      {"container name of 65", open_container(Chars(65)), {}, SAR_NAMELENERR, 0},
      {"container name of 65 to create",
       [&] {
         std::string name = Chars(65);
         return SKF_CreateContainer(OpenApplicationSlot(), name.data(), &container);
       },
       {}, SAR_NAMELENERR, 0},
      {"container name of 65 to delete",
       [&] {
         std::string name = Chars(65);
         return SKF_DeleteContainer(OpenApplicationSlot(), name.data());
       },
       {}, SAR_NAMELENERR, 0},
      {"certificate of 4096", import_cert(4096), {}, SAR_OK, 1},
      {"certificate of 4097", import_cert(4097), {}, SAR_NO_ROOM, 0},
      {"read the last byte", read(255, 1), {info_256, Hex("5A")}, SAR_OK, 2},
      {"read one past the last byte", read(256, 1), {info_256}, SAR_INVALIDPARAMERR, 1},
      {"read the whole file", read(0, 256), {info_256, Bytes(256, 0x5A)}, SAR_OK, 2},
      {"read a byte more than the file", read(0, 257), {info_256}, SAR_INVALIDPARAMERR, 1},
      {"read with an offset that wraps", read(0xFFFFFFFFu, 2), {info_256}, SAR_INVALIDPARAMERR, 1},
      {"write the last byte", write(255, 1), {info_256, {}}, SAR_OK, 2},
      {"write one past the last byte", write(256, 1), {info_256}, SAR_INVALIDPARAMERR, 1},
      {"write the whole file at offset 0", write(0, 256), {info_256, {}}, SAR_OK, 2},
      {"write a byte more than the file", write(1, 256), {info_256}, SAR_INVALIDPARAMERR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Makes the frame count below belong to this row alone.
    device().ClearRecord();
    // Answers are consumed in the order queued: for creation the empty one and then the record,
    // for file access the information and then the result.
    for (const Bytes& answer : c.answers) QueueOk(answer);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(SentCount(), c.frames);
  }
}

}  // namespace
}  // namespace qvskf::testing
