// SM3 digests on the card: the frames, the order of checks, the size queries and the limits of
// one command.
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

// Fixture for hashing on a connected scripted card. With nothing queued the card answers success,
// so tests queue a response just where they need data or a failure.
class DigestTest : public testing::ConnectedDeviceTest {
 protected:
  // Builds a public key whose 32-byte coordinates sit in the second half of each coordinate array.
  // The 0xFF fill would show up in an expected frame if the wrong half were sent.
  static ECCPUBLICKEYBLOB Signer(ULONG bit_length = 256) {
    ECCPUBLICKEYBLOB key{};
    std::memset(&key, 0xFF, sizeof key);  // the unused first halves are not sent
    key.BitLen = bit_length;
    std::memcpy(key.XCoordinate + 32, Pattern(0x00, 32).data(), 32);
    std::memcpy(key.YCoordinate + 32, Pattern(0x20, 32).data(), 32);
    return key;
  }

  // Starts a hash without key or ID and then clears the record, so that Sent() afterwards holds
  // just the commands of the test itself.
  HANDLE StartPlain() {
    HANDLE hash = nullptr;
    EXPECT_EQ(SKF_DigestInit(hdev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    device().ClearRecord();
    return hash;
  }

  std::vector<Bytes> Sent() const { return testing::ScriptedDevice::Get().SentFrames(); }
};

// The signer's key goes out only when key, ID and a nonzero ID length are all given; otherwise the
// short frame is sent. In the long frame 0x58 is 88 = 4 (bit length) + 32 + 32 + 4 (ID length) +
// 16, and 0x5F is 95, the count of bytes after the first three.
TEST_F(DigestTest, InitFrames) {
  ECCPUBLICKEYBLOB key = Signer();
  ECCPUBLICKEYBLOB wide_key = Signer(512);
  Bytes id = Pattern(0x40, 16);
  const std::string plain = "12 00 07 80 B4 00 01 00 00 00";
  struct Case {
    const char* name;
    ECCPUBLICKEYBLOB* key;
    BYTE* id;
    ULONG id_length;
    std::string frame;
  };
  const Case cases[] = {
      {"key and 16-byte ID", &key, id.data(), 16,
       ToHex(Concat({Hex("12 00 5F 80 B4 00 01 00 00 58 00 00 01 00"), Pattern(0x00, 32), Pattern(0x20, 32),
                     Hex("00 00 00 10"), id}))},
      {"no key", nullptr, id.data(), 16, ToHex(Hex(plain))},
      {"no ID", &key, nullptr, 16, ToHex(Hex(plain))},
      {"zero ID length", &key, id.data(), 0, ToHex(Hex(plain))},
      {"a 512-bit key without an ID is not looked at", &wide_key, nullptr, 0, ToHex(Hex(plain))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    // An empty slot for each case, so that the live slot checked below can only come from this
    // call.
    node().hash = HashSlot{};
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(hdev_, SGD_SM3, c.key, c.id, c.id_length, &hash), SAR_OK);
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ToHex(sent[0]), c.frame);
    EXPECT_EQ(hash, CurrentHandle(node(), HandleKind::kHash));
    EXPECT_TRUE(node().hash.IsLive());
    EXPECT_EQ(node().hash.device, &node());
    EXPECT_EQ(node().hash.alg_id, SGD_SM3);
  }
}

// Each refusal must come before the card is touched: no frame is sent and the slot stays empty.
TEST_F(DigestTest, InitChecksBeforeSending) {
  ECCPUBLICKEYBLOB key = Signer();
  ECCPUBLICKEYBLOB wide_key = Signer(512);
  Bytes id = Pattern(0x40, 16);
  // The frame around the ID takes 10 + 4 + 32 + 32 + 4 = 82 bytes, and 82 + 64942 = 65024 =
  // 0xFE00. One byte more no longer fits one command.
  Bytes longest_id(64942, 0x31);
  Bytes too_long_id(64943, 0x31);
  HANDLE hash = nullptr;
  int foreign = 0;
  struct Case {
    const char* name;
    DEVHANDLE dev;
    ULONG alg;
    ECCPUBLICKEYBLOB* key;
    BYTE* id;
    ULONG id_length;
    HANDLE* out;
    ULONG expected;
  };
  // SHA-1 or SHA-256 alone is answered as not supported, while a value that joins the SM3 bit with
  // another bit is an invalid parameter. The wide key is refused here because an ID comes with it;
  // InitFrames shows it passing without one.
  const Case cases[] = {
      {"null device", nullptr, SGD_SM3, nullptr, nullptr, 0, &hash, SAR_INVALIDHANDLEERR},
      {"not a device", &foreign, SGD_SM3, nullptr, nullptr, 0, &hash, SAR_INVALIDHANDLEERR},
      {"null out-parameter", hdev_, SGD_SM3, nullptr, nullptr, 0, nullptr, SAR_INVALIDPARAMERR},
      {"SHA-1", hdev_, SGD_SHA1, nullptr, nullptr, 0, &hash, SAR_NOTSUPPORTYETERR},
      {"SHA-256", hdev_, SGD_SHA256, nullptr, nullptr, 0, &hash, SAR_NOTSUPPORTYETERR},
      {"SM3 bit with another", hdev_, 0x00000003u, nullptr, nullptr, 0, &hash, SAR_INVALIDPARAMERR},
      {"512-bit key with an ID", hdev_, SGD_SM3, &wide_key, id.data(), 16, &hash, SAR_INVALIDPARAMERR},
      {"ID too long for one command", hdev_, SGD_SM3, &key, too_long_id.data(), 64943, &hash, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SKF_DigestInit(c.dev, c.alg, c.key, c.id, c.id_length, c.out), c.expected);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(node().hash.IsLive());
  }
  // The longest ID fills the command buffer exactly.
  ASSERT_EQ(SKF_DigestInit(hdev_, SGD_SM3, &key, longest_id.data(), 64942, &hash), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].size(), 0xFE00u);
  // A device whose connection marker is gone.
  node().hash = HashSlot{};
  device().ClearRecord();
  // The device is still registered, so the handle is found and the answer is "removed" instead of
  // "invalid handle".
  node().connection_marker = 0;
  EXPECT_EQ(SKF_DigestInit(hdev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(Sent().empty());
  node().connection_marker = kConnectionMarker;
}

// A status word from the card comes back as the return value itself, and neither the out-parameter
// nor the slot is written.
TEST_F(DigestTest, AFailedInitLeavesTheSlot) {
  device().QueueResponse(0x6A80);
  HANDLE hash = nullptr;
  EXPECT_EQ(SKF_DigestInit(hdev_, SGD_SM3, nullptr, nullptr, 0, &hash), 0x00006A80u);
  EXPECT_EQ(hash, nullptr);
  EXPECT_FALSE(node().hash.IsLive());
}

TEST_F(DigestTest, OneShotDigest) {
  HANDLE hash = StartPlain();
  const Bytes digest = Pattern(0x80, 32);
  Bytes message = Hex("61 62 63");
  Bytes out(40, 0xEE);
  ULONG length = 40;
  device().QueueResponse(0x9000, digest);
  ASSERT_EQ(SKF_Digest(hash, message.data(), 3, out.data(), &length), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // The length 0x0C is 12: four command bytes, three for the message length, the three message
  // bytes and two closing zero bytes.
  EXPECT_EQ(ToHex(Sent()[0]), "12 00 0C 80 B6 00 00 00 00 03 61 62 63 00 00");
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 32)), ToHex(digest));
  // The digest takes 32 of the 40 bytes offered; the fill after it must survive.
  EXPECT_EQ(out[32], 0xEE);
  // The slot stays live after a digest.
  EXPECT_TRUE(node().hash.IsLive());
}

// One handle serves every case, since a digest does not end the slot. The longest message is 65012
// bytes: 10 before it and 2 after it make 65024, the same limit of 0xFE00 that bounds the ID in an
// init.
TEST_F(DigestTest, OneShotLengthsAndAnswers) {
  HANDLE hash = StartPlain();
  Bytes message(65013, 0x61);
  struct Case {
    const char* name;
    ULONG message_length;
    bool with_output;
    ULONG capacity;
    Bytes answer;   // empty: nothing is expected to be sent
    ULONG expected;
    ULONG length_after;
  };
  // A capacity of 31 is refused and left at 31. The 33-byte answer is refused although the caller
  // has room for 64, and the length then reads 32: the limit is the digest's size, not the
  // caller's capacity. A shorter answer is accepted and its real length reported.
  const Case cases[] = {
      {"size query", 3, false, 0, {}, SAR_OK, 32},
      {"room for 31", 3, true, 31, {}, SAR_BUFFER_TOO_SMALL, 31},
      {"longest message", 65012, true, 32, Pattern(0x80, 32), SAR_OK, 32},
      {"message too long for one command", 65013, true, 32, {}, SAR_INDATALENERR, 32},
      {"card answers 33 bytes", 3, true, 64, Pattern(0x80, 33), SAR_BUFFER_TOO_SMALL, 32},
      {"card answers 20 bytes", 3, true, 64, Pattern(0x80, 20), SAR_OK, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().ClearRecord();
    if (!c.answer.empty()) device().QueueResponse(0x9000, c.answer);
    Bytes out(64, 0xEE);
    ULONG length = c.capacity;
    EXPECT_EQ(SKF_Digest(hash, message.data(), c.message_length, c.with_output ? out.data() : nullptr, &length),
              c.expected);
    EXPECT_EQ(length, c.length_after);
    EXPECT_EQ(Sent().size(), c.answer.empty() ? 0u : 1u);
    // A refusal must not leave part of a digest in the caller's buffer.
    if (c.expected != SAR_OK) {
      EXPECT_EQ(out[0], 0xEE);
    }
  }
}

// An update has its own limit of 32768 bytes, well below what one command can carry. A refused
// call or a bad status from the card does not end the stream on the host: the final below still
// goes through on the same handle.
TEST_F(DigestTest, StreamedDigest) {
  HANDLE hash = StartPlain();
  Bytes part(32769, 0x62);
  ASSERT_EQ(SKF_DigestUpdate(hash, part.data(), 32768), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // 0x8007 is 32775, the 32768 data bytes plus the seven command and length bytes before them. No
  // closing zero bytes follow, unlike the frames that ask for a digest.
  EXPECT_EQ(ToHex(Bytes(sent[0].begin(), sent[0].begin() + 10)), "12 80 07 80 B8 00 00 00 80 00");
  EXPECT_EQ(sent[0].size(), 32768u + 10u);
  device().ClearRecord();
  EXPECT_EQ(SKF_DigestUpdate(hash, part.data(), 32769), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DigestUpdate(hash, nullptr, 1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestUpdate(hash, part.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  device().QueueResponse(0x6985);
  EXPECT_EQ(SKF_DigestUpdate(hash, part.data(), 1), 0x00006985u);

  device().ClearRecord();
  // A size query ignores the length passed in: zero is accepted and becomes 32. It sends nothing,
  // so the stream can still be finished.
  ULONG length = 0;
  EXPECT_EQ(SKF_DigestFinal(hash, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 32u);
  Bytes out(32, 0xEE);
  length = 31;
  EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 31u);
  EXPECT_TRUE(Sent().empty());
  device().QueueResponse(0x9000, Pattern(0x90, 32));
  length = 32;
  ASSERT_EQ(SKF_DigestFinal(hash, out.data(), &length), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // The final carries no data, but it keeps the three length bytes, all zero, and the two closing
  // zero bytes.
  EXPECT_EQ(ToHex(Sent()[0]), "12 00 09 80 BA 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(out), ToHex(Pattern(0x90, 32)));
}

// Closing a hash is done on the host alone. Afterwards the old handle is refused by the one-shot
// call, the update and the final, without a frame being sent.
TEST_F(DigestTest, AClosedHandleIsRefused) {
  HANDLE hash = StartPlain();
  ASSERT_EQ(SKF_CloseHandle(hash), SAR_OK);
  EXPECT_TRUE(Sent().empty());
  Bytes data(32, 0x61);
  Bytes out(32);
  ULONG length = 32;
  EXPECT_EQ(SKF_Digest(hash, data.data(), 3, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 3), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Digest(nullptr, data.data(), 3, out.data(), &length), SAR_INVALIDHANDLEERR);
  // Pointer checks come before the tag check.
  EXPECT_EQ(SKF_Digest(hash, nullptr, 3, out.data(), &length), SAR_INVALIDPARAMERR);
  // The same order holds for the final: the null length is reported even though the handle is
  // already closed.
  EXPECT_EQ(SKF_DigestFinal(hash, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace qvskf
