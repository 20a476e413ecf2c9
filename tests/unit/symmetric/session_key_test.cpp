// Loading, releasing and closing session keys: the frames, the order of checks, and the rules
// of the key slot (what each load releases, what a close clears, what survives).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/symmetric/symmetric_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::Pattern;
using testing::Repeat;
using testing::ToHex;

// Fixture for the key slot tests. A plain load is two commands, a release of an earlier key and
// then the load, so in the recorded frames index 0 is the release and index 1 the load.
class SessionKeyTest : public testing::SymmetricTest {
 protected:
  // Loads a key whose card answers are scripted: the release's, then the load's.
  ULONG SetKey(DEVHANDLE dev, const Bytes& key_id, ULONG alg_id = SGD_SM4_ECB, HANDLE* out = nullptr) {
    // The order of the two queued answers matters: the release takes the first, and the load takes
    // the second, whose data becomes the slot's key ID.
    device().QueueResponse(0x9000);
    device().QueueResponse(0x9000, key_id);
    std::uint8_t key[16];
    // Key bytes A0 to AF form a pattern that can be searched for in a log.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    HANDLE handle = nullptr;
    const ULONG rv = SKF_SetSymmKey(dev, key, alg_id, out != nullptr ? out : &handle);
    return rv;
  }

  // Expected release frame: a ten-byte head, four bytes of scope and the two-byte key ID. The
  // scope is all zero without an open container; with one, its last two bytes are the container's
  // number. The data is 4 + 2 = 6 bytes, and 0x0D is 13 = 7 + 6.
  static std::string Release(const char* scope, const char* key_id) {
    return ToHex(Concat({Hex("12 00 0D 80 C4 00 00 00 00 06"), Hex(scope), Hex(key_id)}));
  }
};

TEST_F(SessionKeyTest, SetSymmKeySendsTheKeyButDumpsZeros) {
  testing::LogCapture log;
  HANDLE key = nullptr;
  ASSERT_EQ(SetKey(hdev_, Hex("11 22"), SGD_SM4_CBC, &key), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The data length 0x1A is 26: scope 4, algorithm 4, key length 2 and key 16. 0x23 is 35, the 38
  // bytes of the frame less the first three. The two bytes at the end match the size of the key ID
  // that comes back.
  const Bytes load = Concat({Hex("12 00 23 80 A2 00 00 00 00 1A 00 00 00 00 00 00 04 02 00 10"), Pattern(0xA0, 16),
                             Hex("00 02")});
  EXPECT_EQ(sent[1].size(), 38u);
  EXPECT_EQ(ToHex(sent[1]), ToHex(load));
  const std::string text = log.Contents();
  // The log must show the whole frame with 32 zero digits where the 16 key bytes stood. The second
  // search makes sure that the key does not turn up elsewhere in the captured text.
  EXPECT_NE(text.find("12002380A2000000001A00000000000004020010" + std::string(32, '0') + "0002"), std::string::npos);
  EXPECT_EQ(text.find("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"), std::string::npos);
  // The slot holds the key's ID and identifier, and nothing of the key.
  EXPECT_EQ(key, CurrentHandle(node(), HandleKind::kKey));
  EXPECT_TRUE(node().slots.key.IsLive());
  EXPECT_EQ(node().slots.key.device, &node());
  EXPECT_EQ(ToHex(Bytes(node().slots.key.key_id, node().slots.key.key_id + 2)), "11 22");
  EXPECT_EQ(node().slots.key.alg_id, SGD_SM4_CBC);
}

// A bad argument is found before the release goes out, so a refused call cannot cost the card its
// present key. The family and mode tests give different errors: SSF33 is a wrong key type, while
// SM4 in CFB mode is an invalid parameter.
TEST_F(SessionKeyTest, SetSymmKeyChecksBeforeSendingAnything) {
  std::uint8_t key[16] = {};
  HANDLE handle = nullptr;
  int foreign = 0;
  struct Case {
    const char* name;
    DEVHANDLE dev;
    BYTE* key;
    ULONG alg;
    HANDLE* out;
    ULONG expected;
  };
  const Case cases[] = {
      {"null device", nullptr, key, SGD_SM4_ECB, &handle, SAR_INVALIDHANDLEERR},
      {"not a device of the registry", &foreign, key, SGD_SM4_ECB, &handle, SAR_INVALIDHANDLEERR},
      {"null key", hdev_, nullptr, SGD_SM4_ECB, &handle, SAR_INVALIDPARAMERR},
      {"null out-parameter", hdev_, key, SGD_SM4_ECB, nullptr, SAR_INVALIDPARAMERR},
      {"SSF33 fails the family test", hdev_, key, SGD_SSF33_ECB, &handle, SAR_KEYINFOTYPEERR},
      {"SM4 CFB fails the mode test", hdev_, key, SGD_SM4_CFB, &handle, SAR_INVALIDPARAMERR},
      {"SM1 OFB fails the mode test", hdev_, key, SGD_SM1_OFB, &handle, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    EXPECT_EQ(SKF_SetSymmKey(c.dev, c.key, c.alg, c.out), c.expected);
    EXPECT_TRUE(Sent().empty());
  }
  // The six accepted identifiers are ECB, CBC and MAC of SM1 and SM4. Nothing is queued: the
  // card's default answers are enough for both commands.
  for (ULONG alg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SM1_MAC, SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_MAC}) {
    SCOPED_TRACE(alg);
    EXPECT_EQ(SKF_SetSymmKey(hdev_, key, alg, &handle), SAR_OK);
    EXPECT_EQ(node().slots.key.alg_id, alg);
  }
}

// The slot is written only after the load has fully succeeded. A failed load therefore leaves the
// previous slot byte for byte as it was, and the caller's handle stays null.
TEST_F(SessionKeyTest, SetSymmKeyFailuresLeaveTheSlotAsItWas) {
  ASSERT_EQ(SetKey(hdev_, Hex("11 22")), SAR_OK);
  const KeySlot before = node().slots.key;
  struct Case {
    const char* name;
    std::uint16_t status;
    Bytes data;
    ULONG expected;
  };
  // Three status words are mapped to library errors and the unmapped one is returned as it is. The
  // last case has a good status but one data byte, where a key ID needs two.
  const Case cases[] = {
      {"application unknown", 0x6A88, {}, SAR_APPLICATION_NOT_EXISTS},
      {"card full", 0x6A84, {}, SAR_NO_ROOM},
      {"algorithm refused", 0x6A99, {}, SAR_KEYINFOTYPEERR},
      {"unmapped status", 0x6982, {}, 0x00006982u},
      {"answer too short for a key ID", 0x9000, Hex("33"), TRANSPORT_ERR_LENGTH},
  };
  std::uint8_t key[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    device().QueueResponse(0x9000);  // the release
    device().QueueResponse(c.status, c.data);
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(hdev_, key, SGD_SM4_ECB, &handle), c.expected);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(std::memcmp(&node().slots.key, &before, sizeof before), 0);
    // The release had already been sent when the load failed, so both commands are on record.
    EXPECT_EQ(Sent().size(), 2u);
  }
  device().ClearRecord();
  // The release succeeds and the answer to the load is lost, which must leave the slot alone just
  // as a refusal does.
  device().QueueResponse(0x9000);
  device().QueueReceiveFailure();
  HANDLE handle = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(hdev_, key, SGD_SM4_ECB, &handle), TRANSPORT_ERR_RECEIVE);
  EXPECT_EQ(std::memcmp(&node().slots.key, &before, sizeof before), 0);
}

// The outcome of the release is ignored, be it a refusal, a transport failure or a malformed
// answer. Each script spoils the first exchange, and 55 66 then answers the load; its first byte
// in the slot proves that the load was sent and accepted.
TEST_F(SessionKeyTest, TheReleaseBeforeALoadNeverStopsIt) {
  struct Case {
    const char* name;
    void (*script)(testing::ScriptedDevice&);
  };
  const Case cases[] = {
      {"card refuses", [](testing::ScriptedDevice& d) { d.QueueResponse(0x6A88); }},
      {"send fails", [](testing::ScriptedDevice& d) { d.QueueSendFailure(); }},
      {"receive fails", [](testing::ScriptedDevice& d) { d.QueueReceiveFailure(); }},
      {"bad frame", [](testing::ScriptedDevice& d) { d.QueueFrameHex("13 00 02 90 00"); }},
  };
  std::uint8_t key[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(device());
    device().QueueResponse(0x9000, Hex("55 66"));
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(hdev_, key, SGD_SM4_ECB, &handle), SAR_OK);
    EXPECT_EQ(node().slots.key.key_id[0], 0x55);
  }
}

// Without an open container the release names the key ID kept from the last plain load, the
// snapshot, and its scope is four zero bytes.
TEST_F(SessionKeyTest, WithoutAContainerTheSecondLoadReleasesTheFirstKeyDeviceWide) {
  ASSERT_EQ(SetKey(hdev_, Hex("11 22")), SAR_OK);
  device().ClearRecord();
  ASSERT_EQ(SetKey(hdev_, Hex("33 44")), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), Release("00 00 00 00", "11 22"));
  // Byte 4 is the instruction, here the one of a key load.
  EXPECT_EQ(sent[1][4], 0xA2);
}

// With a container open the key ID to release is read from the device's own key slot, not from the
// snapshot, and both commands carry the container's scope.
TEST_F(SessionKeyTest, WithAContainerTheLoadReleasesTheDevicesOwnKeyInItsScope) {
  OpenContainerSlot(0x0304);
  // A key in the slot that no plain load put there: the container's release names it.
  node().slots.key.key_id[0] = 0x77;
  // Writing 77 01 by hand gives the slot an ID that no plain load returned, so the release can
  // have it from nowhere but the slot.
  node().slots.key.key_id[1] = 0x01;
  ASSERT_EQ(SetKey(hdev_, Hex("11 22")), SAR_OK);
  std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), Release("01 02 03 04", "77 01"));
  EXPECT_EQ(ToHex(Bytes(sent[1].begin() + 10, sent[1].begin() + 14)), "01 02 03 04");
  // A cleared slot releases key ID 00 00.
  node().ClearKeyAndMac();
  // The snapshot would still offer 11 22 from the load above. The release with 00 00 shows that it
  // is not used as a fallback while a container is open.
  device().ClearRecord();
  ASSERT_EQ(SetKey(hdev_, Hex("33 44")), SAR_OK);
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), Release("01 02 03 04", "00 00"));
}

// Two devices connected side by side, to tell what is kept per device from what the devices share.
class TwoDeviceTest : public SessionKeyTest {
 protected:
  static constexpr const char* kSecondPath = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0002";
  // The key paths are changed while nothing is connected, and then both devices are connected by
  // name. This replaces hdev_, so a handle taken before this point must not be used afterwards.
  void SetUp() override {
    SessionKeyTest::SetUp();
    // Both keys attached from the start: the first is connected again beside the second.
    ASSERT_EQ(SKF_DisConnectDev(hdev_), SAR_OK);
    device().SetKeyPaths({testing::kScriptedKeyPath, kSecondPath});
    char name[256];
    std::strcpy(name, testing::kScriptedKeyPath);
    ASSERT_EQ(SKF_ConnectDev(name, &hdev_), SAR_OK);
    std::strcpy(name, kSecondPath);
    ASSERT_EQ(SKF_ConnectDev(name, &second_), SAR_OK);
    // Drops whatever connecting has sent, so that the tests count their own commands alone.
    device().ClearRecord();
  }
  void TearDown() override {
    // Tests that disconnect the second device themselves set second_ to null, which prevents a
    // second disconnect here.
    if (second_ != nullptr) (void)SKF_DisConnectDev(second_);
    SessionKeyTest::TearDown();
  }
  DEVHANDLE second_ = nullptr;
};

// The snapshot is shared by the devices. A load on B without a container sends its release to B's
// card, but with AA 01, the ID that A's card returned.
TEST_F(TwoDeviceTest, DeviceBsReleaseCarriesTheKeyIdThatDeviceAsCardReturned) {
  ASSERT_EQ(SetKey(hdev_, Hex("AA 01")), SAR_OK);
  device().ClearRecord();
  ASSERT_EQ(SetKey(second_, Hex("BB 02")), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), Release("00 00 00 00", "AA 01"));
  // Both commands went to device B.
  for (const testing::ScsiRequest& request : device().Requests()) {
    EXPECT_EQ(request.handle, FindDevice(second_)->os_handle);
  }
}

// The snapshot outlives the device it came from. Its ID BB 02 is still named by the next release,
// which goes to the device being loaded and not to the one that is gone.
TEST_F(TwoDeviceTest, TheSnapshotOfADisconnectedDeviceOnlyLendsItsKeyId) {
  ASSERT_EQ(SetKey(second_, Hex("BB 02")), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(second_), SAR_OK);
  second_ = nullptr;
  device().ClearRecord();
  ASSERT_EQ(SetKey(hdev_, Hex("AA 01")), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ToHex(sent[0]), Release("00 00 00 00", "BB 02"));
  // The operating system handle shows where each request really went; the frames alone would not
  // tell the two devices apart.
  for (const testing::ScsiRequest& request : device().Requests()) EXPECT_EQ(request.handle, node().os_handle);
}

// Once its device is disconnected, a key handle is refused by the cipher and MAC calls. Closing it
// still succeeds, so a caller may clean up in either order.
TEST_F(TwoDeviceTest, HandlesOfADisconnectedDeviceAreRefused) {
  HANDLE key = nullptr;
  // A MAC key, so that the refusal of SKF_MacInit below is about the handle and not about the
  // key's mode.
  ASSERT_EQ(SetKey(second_, Hex("BB 02"), SGD_SM4_MAC, &key), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(second_), SAR_OK);
  second_ = nullptr;
  device().ClearRecord();
  BLOCKCIPHERPARAM param = Param(0);
  HANDLE mac = nullptr;
  std::uint8_t data[16] = {};
  ULONG length = 16;
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);  // nothing to close, and nothing sent
  EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Encrypt(key, data, 16, data, &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacInit(key, &param, &mac), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
}

// The key is loaded without a container and closed with one open, and the release carries the
// scope at the time of closing. A second close returns success but sends nothing, because the slot
// is no longer live.
TEST_F(SessionKeyTest, ClosingAKeyReleasesItOnceInTheScopeOfTheMoment) {
  HANDLE key = LoadKey(SGD_SM4_ECB);
  OpenContainerSlot(0x0304);  // the scope is taken when the close is sent
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_FALSE(node().slots.key.IsLive());
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  // LoadKey leaves the record empty, so the one frame here is the release sent by the close. 4B 31
  // is the ID of the key that LoadKey puts into the slot.
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0]), Release("01 02 03 04", "4B 31"));
}

// The host forgets a key only when the card has released it or says that it was already released.
// After a refusal or a transport failure the slot stays live, so the close can be tried again.
TEST_F(SessionKeyTest, ClosingAKeyByTheCardsAnswer) {
  struct Case {
    const char* name;
    void (*script)(testing::ScriptedDevice&);
    ULONG expected;
    bool still_live;
  };
  const Case cases[] = {
      {"released", [](testing::ScriptedDevice& d) { d.QueueResponse(0x9000); }, SAR_OK, false},
      {"6A8C: already released", [](testing::ScriptedDevice& d) { d.QueueResponse(0x6A8C); }, SAR_OK, false},
      {"6A88: refused", [](testing::ScriptedDevice& d) { d.QueueResponse(0x6A88); }, 0x00006A88u, true},
      {"send fails", [](testing::ScriptedDevice& d) { d.QueueSendFailure(); }, TRANSPORT_ERR_SEND, true},
      {"receive fails", [](testing::ScriptedDevice& d) { d.QueueReceiveFailure(); }, TRANSPORT_ERR_RECEIVE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE key = LoadKey(SGD_SM4_MAC);
    BLOCKCIPHERPARAM param = Param(1);
    HANDLE mac = nullptr;
    // A running MAC depends on the key, so each case shows that the two slots are cleared together
    // or kept together.
    ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
    device().ClearRecord();
    c.script(device());
    EXPECT_EQ(SKF_CloseHandle(key), c.expected);
    // A send that fails is recorded as well, so the count is one in each case.
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(node().slots.key.IsLive(), c.still_live);
    // The MAC inside the key's span goes with the key.
    EXPECT_EQ(node().slots.mac.IsLive(), c.still_live);
  }
}

// Closing a MAC sends the release of its key, 4B 31, yet on the host only the MAC slot is cleared.
// The key slot keeps its ID and stays usable for a further SKF_MacInit.
TEST_F(SessionKeyTest, ClosingAMacReleasesTheKeyButLeavesTheKeySlotLive) {
  HANDLE key = LoadKey(SGD_SM4_MAC);
  BLOCKCIPHERPARAM param = Param(1);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  device().ClearRecord();
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
  std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ToHex(sent[0]), Release("00 00 00 00", "4B 31"));
  EXPECT_FALSE(node().slots.mac.IsLive());
  EXPECT_EQ(node().slots.mac.device, nullptr);
  EXPECT_TRUE(node().slots.key.IsLive());
  EXPECT_EQ(node().slots.key.key_id[0], 0x4B);
  // A closed MAC handle is refused; closing it again sends nothing.
  std::uint8_t data[16] = {};
  EXPECT_EQ(SKF_MacUpdate(mac, data, 16), SAR_INVALIDHANDLEERR);
  device().ClearRecord();
  EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
  EXPECT_TRUE(Sent().empty());
  // The key handle still names the key: a new MAC under it goes to the card with its ID.
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The key ID sits at bytes 14 and 15, after the ten-byte head and the four bytes of scope.
  EXPECT_EQ(ToHex(Bytes(sent[0].begin() + 14, sent[0].begin() + 16)), "4B 31");
  // A refused MAC close leaves the MAC running.
  device().ClearRecord();
  // As with a key, the MAC slot is cleared only after the card has accepted the release.
  device().QueueResponse(0x6A88);
  EXPECT_EQ(SKF_CloseHandle(mac), 0x00006A88u);
  EXPECT_TRUE(node().slots.mac.IsLive());
}

// Loading a key drops the MAC that ran under the old one, together with the bytes it was still
// holding back. Otherwise those bytes could be mixed into a MAC under the new key.
TEST_F(SessionKeyTest, ANewKeyClearsARunningMac) {
  HANDLE key = LoadKey(SGD_SM4_MAC);
  BLOCKCIPHERPARAM param = Param(1);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  // Five bytes do not fill a 16-byte SM4 block, so there is an unfinished block for the new load
  // to discard.
  std::uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(SKF_MacUpdate(mac, data, 5), SAR_OK);
  (void)LoadKey(SGD_SM4_MAC);
  EXPECT_EQ(SKF_MacUpdate(mac, data, 5), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(node().slots.mac.pending_count, 0);
  EXPECT_TRUE(Sent().empty());
}

// Of the handles closed here, the digest's is the one whose slot changes. The others return
// success and leave their slots alone, and no case sends a command.
TEST_F(SessionKeyTest, ClosingOtherHandles) {
  // A digest: the slot is forgotten, nothing is sent.
  node().hash.tag = kHashSlotTag;
  // The slot is filled by hand, without a digest command, so that the record stays empty for the
  // checks at the end.
  node().hash.device = &node();
  node().hash.alg_id = SGD_SM3;
  EXPECT_EQ(SKF_CloseHandle(IssueHandle(node(), HandleKind::kHash)), SAR_OK);
  EXPECT_FALSE(node().hash.IsLive());
  EXPECT_EQ(node().hash.device, nullptr);
  EXPECT_EQ(node().hash.alg_id, 0u);
  // An agreement has nothing to close on the host.
  node().slots.agreement.device = &node();
  EXPECT_EQ(SKF_CloseHandle(IssueHandle(node(), HandleKind::kAgreement)), SAR_OK);
  EXPECT_EQ(node().slots.agreement.device, &node());
  // A key that was never loaded; the device, application and container handles.
  HCONTAINER container = OpenContainerSlot(0x0304);
  // The key slot is not live, so there is no key ID worth releasing and the close ends at once.
  EXPECT_EQ(SKF_CloseHandle(IssueHandle(node(), HandleKind::kKey)), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hdev_), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(CurrentHandle(node(), HandleKind::kApplication)), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(container), SAR_OK);
  // Closing the container's handle this way does not close the container.
  EXPECT_TRUE(node().slots.container.IsOpen());
  EXPECT_TRUE(Sent().empty());
  // A handle that is no part of a registered record closes as nothing, without being read.
  int foreign = 0;
  EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
  // Null is an error, but an address outside the registered records is accepted and ignored. This
  // is also how a handle of a disconnected device comes to close with success.
  EXPECT_EQ(SKF_CloseHandle(&foreign), SAR_OK);
  EXPECT_TRUE(Sent().empty());
}

// Adds a wrapped key to the slot tests. An import needs an open container and, unlike a plain
// load, sends one command with no release before it.
class ImportSessionKeyTest : public SessionKeyTest {
 protected:
  // A well-formed wrapped key: X, Y, HASH and a 16-byte ciphertext, each a different pattern.
  struct WrappedKey {
    // The blob ends in the first cipher byte; the 15 bytes after it make room for a ciphertext of
    // 16.
    ECCCIPHERBLOB blob;
    std::uint8_t rest_of_cipher[15];
  };
  // The argument sets just the stated cipher length, while 16 bytes are written whatever it says.
  // Wrapped(32) thus states more than it holds and serves only for the refusal test.
  static WrappedKey Wrapped(ULONG cipher_length = 16) {
    WrappedKey w{};
    std::memset(&w, 0xFF, sizeof w);  // the unused first halves are not sent
    std::memcpy(w.blob.XCoordinate + 32, Pattern(0x00, 32).data(), 32);
    std::memcpy(w.blob.YCoordinate + 32, Pattern(0x20, 32).data(), 32);
    std::memcpy(w.blob.HASH, Pattern(0x40, 32).data(), 32);
    w.blob.CipherLen = cipher_length;
    // Copied from the offset of Cipher in one run, across the end of the blob, so that padding
    // between the two members cannot split the ciphertext.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&w) + offsetof(ECCCIPHERBLOB, Cipher), Pattern(0x60, 16).data(), 16);
    return w;
  }
};

// SM4 in CFB mode is accepted here although a plain load refuses it: the import applies the family
// test but not the mode test.
TEST_F(ImportSessionKeyTest, SendsTheWrappedKeyInTheContainer) {
  HCONTAINER container = OpenContainerSlot(0x0304);
  WrappedKey w = Wrapped();
  HANDLE key = nullptr;
  // A stated length of 1 is accepted: the blob is read by its own fields.
  ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_CFB, reinterpret_cast<BYTE*>(&w), 1, &key), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);  // no earlier key is released
  // 0x78 is 120 = 4 (bit length) + 3 * 32 + 4 (cipher length) + 16. With scope, algorithm and this
  // length field, four bytes each, the data is 132 = 0x84, and 0x8D is 141 = 144 - 3.
  const Bytes expected = Concat({Hex("12 00 8D 80 A0 00 00 00 00 84 01 02 03 04 00 00 04 04 00 00 00 78 00 00 01 00"),
                                 Pattern(0x00, 32), Pattern(0x20, 32), Pattern(0x40, 32), Hex("00 00 00 10"),
                                 Pattern(0x60, 16), Hex("00 02")});
  EXPECT_EQ(sent[0].size(), 144u);
  EXPECT_EQ(ToHex(sent[0]), ToHex(expected));
  EXPECT_EQ(key, CurrentHandle(node(), HandleKind::kKey));
  EXPECT_TRUE(node().slots.key.IsLive());
  EXPECT_EQ(node().slots.key.alg_id, SGD_SM4_CFB);
}

// An import writes its key ID to the device's slot but not to the snapshot. After it the slot
// holds 99 99, yet the next load without a container releases 11 22, the key of the last plain
// load.
TEST_F(ImportSessionKeyTest, DoesNotTouchTheSnapshot) {
  ASSERT_EQ(SetKey(hdev_, Hex("11 22")), SAR_OK);
  HCONTAINER container = OpenContainerSlot(0x0304);
  WrappedKey w = Wrapped();
  HANDLE key = nullptr;
  device().QueueResponse(0x9000, Hex("99 99"));
  ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&w), sizeof w, &key), SAR_OK);
  // Emptying the container slot puts the next load back on the path that reads the snapshot.
  node().slots.container = ContainerSlot{};
  device().ClearRecord();
  ASSERT_EQ(SetKey(hdev_, Hex("33 44")), SAR_OK);
  ASSERT_FALSE(Sent().empty());
  EXPECT_EQ(ToHex(Sent()[0]), Release("00 00 00 00", "11 22"));
}

// Each case has one fault, and none may reach the card. The cipher length is taken from the blob,
// so the stated 32 is refused even though the length argument is the same as for a good blob.
TEST_F(ImportSessionKeyTest, ChecksInOrderBeforeSending) {
  HCONTAINER container = OpenContainerSlot(0x0304);
  WrappedKey good = Wrapped();
  WrappedKey long_cipher = Wrapped(32);
  HANDLE key = nullptr;
  int foreign = 0;
  BYTE* blob = reinterpret_cast<BYTE*>(&good);
  struct Case {
    const char* name;
    HCONTAINER container;
    ULONG alg;
    BYTE* blob;
    ULONG length;
    HANDLE* out;
    ULONG expected;
  };
  const Case cases[] = {
      {"null container", nullptr, SGD_SM4_ECB, blob, sizeof good, &key, SAR_INVALIDHANDLEERR},
      {"not a container slot", &foreign, SGD_SM4_ECB, blob, sizeof good, &key, SAR_INVALIDHANDLEERR},
      {"null blob", container, SGD_SM4_ECB, nullptr, sizeof good, &key, SAR_INVALIDPARAMERR},
      {"zero length", container, SGD_SM4_ECB, blob, 0, &key, SAR_INVALIDPARAMERR},
      {"null out-parameter", container, SGD_SM4_ECB, blob, sizeof good, nullptr, SAR_INVALIDPARAMERR},
      {"family test", container, SGD_SSF33_ECB, blob, sizeof good, &key, SAR_KEYINFOTYPEERR},
      {"cipher of 32 bytes", container, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&long_cipher), sizeof good, &key,
       SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SKF_ImportSessionKey(c.container, c.alg, c.blob, c.length, c.out), c.expected);
    EXPECT_TRUE(Sent().empty());
  }
  // The pointer still names a container slot, but one that is no longer open, and that counts as
  // an invalid handle too.
  node().slots.container.open_marker = 0;
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, blob, sizeof good, &key), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
}

// The card's status is passed through, and the key loaded earlier keeps its slot unchanged.
TEST_F(ImportSessionKeyTest, AFailedImportLeavesTheSlot) {
  const HANDLE loaded = LoadKey(SGD_SM4_ECB);
  ASSERT_NE(loaded, nullptr);
  HCONTAINER container = OpenContainerSlot(0x0304);
  const KeySlot before = node().slots.key;
  WrappedKey w = Wrapped();
  HANDLE key = nullptr;
  device().QueueResponse(0x6A80);
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, reinterpret_cast<BYTE*>(&w), sizeof w, &key), 0x00006A80u);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(std::memcmp(&node().slots.key, &before, sizeof before), 0);
}

}  // namespace
}  // namespace qvskf
