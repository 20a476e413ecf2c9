// Listing, connecting, disconnecting and raw transmission.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/device_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptedDevice;
using testing::ToHex;

// Runs the SKF calls for listing, connecting, disconnecting, presence and raw transmission against
// a scripted device, and checks the return codes as well as what is left in the caller's buffers,
// lengths and handles. The scripted device is one shared object, so a test first sets its key
// paths, failures or answers, then makes the call, then reads back the frames that were sent. The
// listing, connecting and presence tests start with nothing connected and open handles themselves.
// The transmission tests work on a handle their fixture has already connected.
constexpr const char* kResetFrame = "12 00 07 00 E2 00 00 00 00 00";

class DeviceManagementTest : public ::testing::Test {
 protected:
  void SetUp() override { ScriptedDevice::Get().Reset(); }
  // Handles go back before the script is reset. A record left registered would reach into later
  // tests: a connect to the same path would return the old handle and send no reset frame. The
  // result is ignored because this is only clean-up.
  void TearDown() override {
    for (DEVHANDLE h : connected_) (void)SKF_DisConnectDev(h);
    ScriptedDevice::Get().Reset();
  }
  // The path is copied because SKF_ConnectDev takes a mutable char pointer. Only a successful
  // connect is remembered for TearDown, so a test that disconnects a handle itself must also take
  // it out of connected_.
  ULONG Connect(const std::string& path, DEVHANDLE* out) {
    std::string name = path;
    const ULONG rv = SKF_ConnectDev(name.data(), out);
    if (rv == SAR_OK && *out != nullptr) connected_.push_back(*out);
    return rv;
  }
  // One entry per successful Connect, not per device: connecting the same path twice stores the
  // same handle twice.
  std::vector<DEVHANDLE> connected_;
};

TEST_F(DeviceManagementTest, EnumDevSizes) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    Bytes list;
  };
  const std::string a = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#a";
  const std::string b = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#bb";
  // Each path gets its own NUL and the list one more: "ab" and "c" become 61 62 00 63 00 00, six
  // bytes. For no paths this would give a single zero, but an empty list is two, so the "no key"
  // row spells its bytes out.
  auto bytes_of = [](const std::vector<std::string>& parts) {
    Bytes out;
    for (const std::string& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
      out.push_back(0);
    }
    out.push_back(0);
    return out;
  };
  // One enumeration holds ten paths: of eleven keys the first ten are listed.
  std::vector<std::string> eleven;
  // The suffixes run from 0 to 10, so the path that must be missing from the list is the one
  // ending in "a10".
  for (int i = 0; i < 11; ++i) eleven.push_back(a + std::to_string(i));
  const std::vector<std::string> first_ten(eleven.begin(), eleven.begin() + 10);
  const Case cases[] = {
      {"no key", {}, Bytes{0, 0}},
      {"one key", {a}, bytes_of({a})},
      {"two keys", {a, b}, bytes_of({a, b})},
      {"eleven keys", eleven, bytes_of(first_ten)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice::Get().SetKeyPaths(c.paths);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, c.list.size());
    // Four bytes more than needed, so that the length coming back can be told from the capacity
    // passed in.
    std::vector<char> buffer(size + 4, 'x');
    ULONG room = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(SKF_EnumDev(TRUE, buffer.data(), &room), SAR_OK);
    EXPECT_EQ(room, c.list.size());
    // Compared as raw bytes, since a string comparison would stop at the NUL after the first path.
    EXPECT_EQ(0, std::memcmp(buffer.data(), c.list.data(), c.list.size()));
  }
}

TEST_F(DeviceManagementTest, EnumDevWithABufferOneByteTooSmall) {
  const std::string path = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#a";
  ScriptedDevice::Get().SetKeyPaths({path});
  // Room for the path and its own NUL, but not for the second NUL that ends the list; the full
  // list needs path.size() + 2.
  std::vector<char> buffer(path.size() + 1, 'x');
  ULONG size = static_cast<ULONG>(buffer.size());
  EXPECT_EQ(SKF_EnumDev(TRUE, buffer.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, path.size() + 1) << "the caller's size is left as it was";
  for (char c : buffer) EXPECT_EQ(c, 0) << "the buffer is cleared";
  EXPECT_EQ(SKF_EnumDev(TRUE, buffer.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceManagementTest, ConnectingTwiceReturnsTheSameHandleAndResetsOnce) {
  ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  DEVHANDLE first = nullptr;
  DEVHANDLE second = nullptr;
  ASSERT_EQ(Connect(testing::kScriptedKeyPath, &first), SAR_OK);
  ASSERT_EQ(Connect(testing::kScriptedKeyPath, &second), SAR_OK);
  // Both connects stored the same handle; one entry is dropped so that TearDown disconnects it
  // once.
  connected_.pop_back();
  EXPECT_EQ(first, second);
  const auto frames = ScriptedDevice::Get().SentFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(ToHex(frames[0]), kResetFrame);
}

TEST_F(DeviceManagementTest, AResetTheCardRefusesDoesNotFailTheConnect) {
  ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  // Queued before the connect, so the receive that fails is the one answering the reset frame the
  // connect sends.
  ScriptedDevice::Get().QueueReceiveFailure();
  DEVHANDLE h = nullptr;
  EXPECT_EQ(Connect(testing::kScriptedKeyPath, &h), SAR_OK);
  EXPECT_NE(h, nullptr);
}

TEST_F(DeviceManagementTest, ConnectFailures) {
  ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
  char name[] = "x";
  EXPECT_EQ(SKF_ConnectDev(name, nullptr), SAR_INVALIDPARAMERR);
  std::string too_long(256, 'a');
  EXPECT_EQ(SKF_ConnectDev(too_long.data(), &h), SAR_INVALIDPARAMERR) << "256 characters do not fit the record";

  ScriptedDevice::Get().SetOpenFails(true);
  EXPECT_EQ(Connect(testing::kScriptedKeyPath, &h), SAR_MEMORYERR);
  EXPECT_EQ(h, nullptr);
  // With the key pulled out, only a record left in the registry would make it present.
  ScriptedDevice::Get().SetKeyPaths({});
  // 7 is neither the absent value 0 nor the present value 1, so a call that left the state
  // unwritten would show.
  ULONG state = 7;
  char path[256];
  std::strcpy(path, testing::kScriptedKeyPath);
  ASSERT_EQ(SKF_GetDevState(path, &state), SAR_OK);
  EXPECT_EQ(state, 0u) << "a record that never connected is taken out of the registry";

  ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  ScriptedDevice::Get().SetOpenFails(false);
  // A key whose node this user may not open reads differently from a held one.
  ScriptedDevice::Get().SetOpenRefused(true);
  // A non-null start value makes the null check below prove that this failed connect cleared the
  // handle.
  h = reinterpret_cast<DEVHANDLE>(0x1);
  EXPECT_EQ(Connect(testing::kScriptedKeyPath, &h), SAR_FILEERR);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(SKF_GetDevState(path, &state), SAR_OK);
  EXPECT_EQ(state, 1u) << "a key that enumeration lists is present even when this user may not open it";
  ScriptedDevice::Get().SetOpenRefused(false);
  ASSERT_EQ(Connect(testing::kScriptedKeyPath, &h), SAR_OK) << "the next connect tries afresh";
  EXPECT_TRUE(FindDevice(h)->IsConnected());
}

// A key is present when it is connected here or when enumeration lists it now: a plugged key
// that no one has connected yet is present, a connected key stays present while its record is
// registered, and the key itself is never asked.
TEST_F(DeviceManagementTest, DevStateIsConnectedHereOrListedNow) {
  const std::string other = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#other";
  // Never put in the key paths, so it must read as absent at every step.
  const std::string gone = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#gone";
  const std::string key = testing::kScriptedKeyPath;
  char name[256];
  std::strcpy(name, key.c_str());
  EXPECT_EQ(SKF_GetDevState(name, nullptr), SAR_INVALIDPARAMERR);

  enum class Step { kNone, kConnect, kPullBoth, kDisconnect };
  struct Case {
    const char* name;
    Step step;  // done before the states are asked
    ULONG key_state;
    ULONG other_state;
  };
  // The rows build on each other and their order matters: each starts from what the previous step
  // left. After kPullBoth nothing is listed, so the key is present only through its registered
  // record while the other is absent; kDisconnect then takes that record away too.
  const Case cases[] = {
      {"both plugged, neither connected", Step::kNone, DEV_PRESENT_STATE, DEV_PRESENT_STATE},
      {"one connected", Step::kConnect, DEV_PRESENT_STATE, DEV_PRESENT_STATE},
      {"both pulled out, one still connected here", Step::kPullBoth, DEV_PRESENT_STATE, DEV_ABSENT_STATE},
      {"disconnected and not listed", Step::kDisconnect, DEV_ABSENT_STATE, DEV_ABSENT_STATE},
  };
  ScriptedDevice::Get().SetKeyPaths({key, other});
  DEVHANDLE h = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.step) {
      case Step::kNone: break;
      case Step::kConnect: ASSERT_EQ(Connect(key, &h), SAR_OK); break;
      case Step::kPullBoth: ScriptedDevice::Get().SetKeyPaths({}); break;
      case Step::kDisconnect:
        ASSERT_EQ(SKF_DisConnectDev(h), SAR_OK);
        // The handle is already given back, so TearDown must not disconnect it again.
        connected_.clear();
        break;
    }
    // Drops the frames of the step just done, such as the reset sent by kConnect, so the check for
    // no frames below covers the state queries alone.
    ScriptedDevice::Get().ClearRecord();
    const std::pair<const std::string*, ULONG> asked[] = {
        {&key, c.key_state}, {&other, c.other_state}, {&gone, DEV_ABSENT_STATE}};
    for (const auto& [path, expected] : asked) {
      std::vector<char> text(path->begin(), path->end());
      text.push_back('\0');
      ULONG state = 7;
      ASSERT_EQ(SKF_GetDevState(text.data(), &state), SAR_OK);
      EXPECT_EQ(state, expected) << *path;
    }
    // A name that is only a prefix of a listed path, or empty, is no key.
    std::string prefix = other.substr(0, other.size() - 1);
    std::string empty;
    for (std::string* text : {&prefix, &empty}) {
      ULONG state = 7;
      ASSERT_EQ(SKF_GetDevState(text->data(), &state), SAR_OK);
      EXPECT_EQ(state, DEV_ABSENT_STATE);
    }
    EXPECT_TRUE(ScriptedDevice::Get().SentFrames().empty()) << "the key is not asked";
  }
  EXPECT_EQ(ScriptedDevice::Get().OpenCount(), 0) << "the OS handle is closed";
}

TEST_F(DeviceManagementTest, DisconnectRefusesHandlesThatAreNotRegisteredRecords) {
  EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_INVALIDHANDLEERR);
  // A real record object that was never registered, so refusing it takes more than a null check.
  DeviceNode stranger;
  EXPECT_EQ(SKF_DisConnectDev(&stranger), SAR_INVALIDHANDLEERR);
  ScriptedDevice::Get().SetKeyPaths({testing::kScriptedKeyPath});
  DEVHANDLE h = nullptr;
  ASSERT_EQ(Connect(testing::kScriptedKeyPath, &h), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(h), SAR_OK);
  connected_.clear();
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR) << "a second disconnect does not touch freed memory";
}

// Kept apart from the fixture above because these tests need a live handle, hdev_, and the record
// behind it, node().
class TransmitTest : public testing::ConnectedDeviceTest {};

TEST_F(TransmitTest, ReturnsTheWholeResponseFrameWithoutExaminingTheStatusWord) {
  struct Case {
    const char* name;
    const char* answer;
  };
  // In the second answer the length 00 04 counts two data bytes and the status 6A 82. The call
  // still returns SAR_OK and hands over all seven bytes, header included.
  const Case cases[] = {{"success", "12 00 02 90 00"}, {"card refusal", "12 00 04 01 02 6A 82"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    device().QueueFrameHex(c.answer);
    // Ten bytes in all: the tag 12, the length 00 07 and the seven bytes it counts.
    Bytes command = Hex(kResetFrame);
    BYTE out[64] = {};
    ULONG out_len = sizeof out;
    ASSERT_EQ(SKF_Transmit(hdev_, command.data(), static_cast<ULONG>(command.size()), out, &out_len), SAR_OK);
    EXPECT_EQ(ToHex(Bytes(out, out + out_len)), ToHex(Hex(c.answer)));
    ASSERT_EQ(device().SentFrames().size(), 1u);
    EXPECT_EQ(ToHex(device().SentFrames()[0]), kResetFrame);
  }
}

TEST_F(TransmitTest, ArgumentAndTransportFailures) {
  Bytes command = Hex(kResetFrame);
  BYTE out[8] = {};
  struct Case {
    const char* name;
    DEVHANDLE handle;
    BYTE* command;
    ULONG command_len;
    BYTE* data;
    // Passes a null pointer in place of the length; capacity then plays no part.
    bool null_len;
    ULONG capacity;
    // Runs just before the call to queue the failure or answer for that row; rows refused on their
    // arguments use none.
    void (*script)(testing::ScriptedDevice&);
    ULONG expected;
  };
  auto none = [](testing::ScriptedDevice&) {};
  // The 65025 row only claims that length, as the command holds ten bytes, so it must be refused
  // before the command is read. The short frame announces five bytes after its header but carries
  // two. The last row's answer is five bytes long against a capacity of four.
  const Case cases[] = {
      {"null handle", nullptr, command.data(), 10, out, false, 8, none, SAR_INVALIDHANDLEERR},
      {"nine-byte command", hdev_, command.data(), 9, out, false, 8, none, SAR_INVALIDPARAMERR},
      {"null command", hdev_, nullptr, 10, out, false, 8, none, SAR_INVALIDPARAMERR},
      {"null output", hdev_, command.data(), 10, nullptr, false, 8, none, SAR_INVALIDPARAMERR},
      {"null length", hdev_, command.data(), 10, out, true, 8, none, SAR_INVALIDPARAMERR},
      {"command longer than the buffer", hdev_, command.data(), 65025, out, false, 8, none, SAR_INDATALENERR},
      {"send fails", hdev_, command.data(), 10, out, false, 8,
       [](testing::ScriptedDevice& d) { d.QueueSendFailure(); }, TRANSPORT_ERR_SEND},
      {"receive fails", hdev_, command.data(), 10, out, false, 8,
       [](testing::ScriptedDevice& d) { d.QueueReceiveFailure(); }, TRANSPORT_ERR_RECEIVE},
      {"bad tag", hdev_, command.data(), 10, out, false, 8,
       [](testing::ScriptedDevice& d) { d.QueueFrameHex("13 00 02 90 00"); }, TRANSPORT_ERR_BAD_TAG},
      {"short frame", hdev_, command.data(), 10, out, false, 8,
       [](testing::ScriptedDevice& d) { d.QueueFrameHex("12 00 05 90 00"); }, TRANSPORT_ERR_LENGTH},
      {"answer longer than the capacity", hdev_, command.data(), 10, out, false, 4,
       [](testing::ScriptedDevice& d) { d.QueueFrameHex("12 00 02 90 00"); }, SAR_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    c.script(device());
    // All rows share this buffer, so the pattern is laid down afresh for each one.
    std::memset(out, 0xEE, sizeof out);
    ULONG len = c.capacity;
    EXPECT_EQ(SKF_Transmit(c.handle, c.command, c.command_len, c.data, c.null_len ? nullptr : &len), c.expected);
    EXPECT_EQ(out[0], 0xEE) << "nothing is written to the caller's buffer on failure";
    if (c.expected == SAR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(len, 5u) << "the length needed";
      // With a capacity of 4, index 4 is the first byte beyond what the caller offered.
      EXPECT_EQ(out[4], 0xEE) << "nothing written past the capacity";
    } else if (c.expected == TRANSPORT_ERR_BAD_TAG || c.expected == TRANSPORT_ERR_LENGTH) {
      EXPECT_EQ(len, 0u) << "a malformed answer reports no data";
    } else if (!c.null_len) {
      EXPECT_EQ(len, c.capacity) << "refused before anything was received: the length is not written";
    }
  }
}

TEST_F(TransmitTest, ARecordWhoseConnectionMarkerIsClearIsRemoved) {
  // Cleared by hand on the record behind hdev_ while the handle stays registered, so the refusal
  // comes from the marker and not from the handle lookup.
  node().connection_marker = 0;
  Bytes command = Hex(kResetFrame);
  BYTE out[8];
  ULONG len = sizeof out;
  EXPECT_EQ(SKF_Transmit(hdev_, command.data(), 10, out, &len), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(device().Requests().empty());
  // Put back so that the fixture's tear-down meets the record as it was set up.
  node().connection_marker = kConnectionMarker;
}

}  // namespace
}  // namespace qvskf
