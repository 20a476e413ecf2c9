// The SM2 key-agreement exports against the scripted key: the three commands, the agreement
// slot, the key slot they fill, and what a refusal or a malformed answer leaves.
#include <gtest/gtest.h>

#include "ecc_test_support.h"
#include "symmetric/key_slot.h"

namespace qvskf::testing {
namespace {

using AgreementTest = EccTest;

// Builds 72 bytes: a 4-byte word, the two 32-byte coordinates and a 4-byte identifier. The refusal
// test's 71-byte answers are therefore one byte short.
Bytes AgreementDataAnswer() { return Concat({Hex("00 00 00 00"), Seq(0x10, 32), Seq(0x30, 32), Hex("11 22 33 44")}); }

TEST_F(AgreementTest, InitiatorDataFillsTheAgreementSlot) {
  const Bytes id = Seq(0x41, 32);  // the longest ID
  device().QueueResponse(0x9000, AgreementDataAnswer());
  ECCPUBLICKEYBLOB temp;
  // The 0xCC fill makes the later whole-blob comparison fail if the export leaves a byte
  // unwritten, padding included.
  std::memset(&temp, 0xCC, sizeof temp);
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container_, SGD_SM4_ECB, &temp, const_cast<BYTE*>(id.data()), 32, &agreement),
            SAR_OK);
  const Bytes frame = OnlyFrame();
  // 24 is 12 bytes of framing plus the 4-byte scope, the algorithm and the ID length; the ID
  // itself follows.
  EXPECT_EQ(frame.size(), 24u + 32u);
  EXPECT_EQ(ToHex(frame), ToHex(Frame("80 82 00 00", Concat({ScopeBytes(), Hex("00 00 04 01 00 00 00 20"), id}), 0x0000)));
  EXPECT_EQ(ToHex(BytesOf(&temp, sizeof temp)), ToHex(PublicKeyBlobBytes(0x10, 0x30)));
  const AgreementSlot& slot = node().slots.agreement;
  EXPECT_EQ(agreement, CurrentHandle(node(), HandleKind::kAgreement));
  EXPECT_EQ(slot.device, &node());
  // The identifier is the last four bytes of the answer, kept in the order received, because the
  // initiator's key command sends it back.
  EXPECT_EQ(ToHex(Bytes(slot.agreement_id, slot.agreement_id + 4)), "11 22 33 44");
  // The algorithm has to be remembered here: the later key command neither takes it as an argument
  // nor sends it.
  EXPECT_EQ(slot.alg_id, SGD_SM4_ECB);
}

TEST_F(AgreementTest, ResponderPlacesTheInitiatorsIdBeforeItsOwn) {
  ECCPUBLICKEYBLOB sponsor = PublicKey(0x20, 0x40);
  ECCPUBLICKEYBLOB sponsor_temp = PublicKey(0x60, 0x80);
  // The two IDs differ in length and content, so swapping either the bytes or the length words
  // changes the frame.
  const Bytes own_id = Hex("B1 B2 B3");
  const Bytes sponsor_id = Hex("A1 A2 A3 A4 A5");
  // This answer has the same 72-byte layout, but its last word names a session key, of which the
  // key slot keeps the low two bytes, AB CD.
  device().QueueResponse(0x9000, Concat({Hex("00 00 00 00"), Seq(0x10, 32), Seq(0x30, 32), Hex("00 00 AB CD")}));
  ECCPUBLICKEYBLOB temp;
  std::memset(&temp, 0xCC, sizeof temp);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container_, SGD_SM1_ECB, &sponsor, &sponsor_temp, &temp,
                                                   const_cast<BYTE*>(own_id.data()), 3,
                                                   const_cast<BYTE*>(sponsor_id.data()), 5, &key),
            SAR_OK);
  const Bytes frame = OnlyFrame();
  // 164 is 140 more than the initiator's 24: two public keys of 68 bytes each on the wire and a
  // second 4-byte ID length.
  EXPECT_EQ(frame.size(), 164u + 3u + 5u);
  // The call takes the own ID first, while the frame carries the initiator's length and ID first
  // and the own ones after.
  EXPECT_EQ(ToHex(frame), ToHex(Frame("80 84 00 00",
                                      Concat({ScopeBytes(), Hex("00 00 01 01"), PublicKeyWire(0x20, 0x40),
                                              PublicKeyWire(0x60, 0x80), Hex("00 00 00 05"), sponsor_id,
                                              Hex("00 00 00 03"), own_id}),
                                      0x0000)));
  EXPECT_EQ(ToHex(BytesOf(&temp, sizeof temp)), ToHex(PublicKeyBlobBytes(0x10, 0x30)));
  const KeySlot& slot = node().slots.key;
  EXPECT_EQ(key, CurrentHandle(node(), HandleKind::kKey));
  EXPECT_EQ(slot.tag, kKeySlotTag);
  EXPECT_EQ(slot.device, &node());
  EXPECT_EQ(ToHex(Bytes(slot.key_id, slot.key_id + 2)), "AB CD");
  EXPECT_EQ(slot.alg_id, SGD_SM1_ECB);
}

TEST_F(AgreementTest, InitiatorKeyUsesThePendingAgreement) {
  const Bytes own_id = Hex("A1");
  device().QueueResponse(0x9000, AgreementDataAnswer());
  ECCPUBLICKEYBLOB temp{};
  HANDLE agreement = nullptr;
  // The algorithm given here can reach the key slot only through the agreement slot, which the
  // final checks rely on.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container_, 0x00000402, &temp, const_cast<BYTE*>(own_id.data()), 1, &agreement),
            SAR_OK);
  // A copy, not a reference, so the comparison at the end can detect a change made by the key
  // command.
  const AgreementSlot before = node().slots.agreement;

  ECCPUBLICKEYBLOB responder = PublicKey(0x20, 0x40);
  ECCPUBLICKEYBLOB responder_temp = PublicKey(0x60, 0x80);
  const Bytes responder_id = Seq(0xB0, 32);
  // Drops the first command's frame, since OnlyFrame below must see the key command alone.
  device().ClearRecord();
  device().QueueResponse(0x9000, Hex("00 00 AB CD"));
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responder, &responder_temp, const_cast<BYTE*>(responder_id.data()), 32, &key),
            SAR_OK);
  const Bytes frame = OnlyFrame();
  // Four bytes less than the responder's 164: the agreement identifier takes the place of the
  // algorithm, and there is one ID length instead of two.
  EXPECT_EQ(frame.size(), 160u + 32u);
  EXPECT_EQ(ToHex(frame), ToHex(Frame("80 86 00 00",
                                      Concat({ScopeBytes(), Hex("11 22 33 44"), PublicKeyWire(0x20, 0x40),
                                              PublicKeyWire(0x60, 0x80), Hex("00 00 00 20"), responder_id}),
                                      0x0000)));
  const KeySlot& slot = node().slots.key;
  EXPECT_EQ(key, CurrentHandle(node(), HandleKind::kKey));
  EXPECT_EQ(slot.tag, kKeySlotTag);
  EXPECT_EQ(ToHex(Bytes(slot.key_id, slot.key_id + 2)), "AB CD");
  EXPECT_EQ(slot.alg_id, 0x00000402u);  // from the agreement
  // Deriving the key does not use up the agreement; its slot must be identical byte for byte.
  EXPECT_EQ(std::memcmp(&node().slots.agreement, &before, sizeof before), 0);
}

// A refusal or a short answer writes nothing: the caller's blob, the agreement slot and the key
// slot stay as they were.
TEST_F(AgreementTest, RefusalsAndShortAnswersChangeNothing) {
  // A key already in the slot makes an overwrite or a clearing visible, which an empty slot might
  // hide.
  const std::uint8_t earlier_key[2] = {0x77, 0x88};
  ECCPUBLICKEYBLOB peer = PublicKey(0x20, 0x40);
  ECCPUBLICKEYBLOB peer_temp = PublicKey(0x60, 0x80);
  const Bytes id = Hex("A1 A2");
  enum class Call { kData, kDataAndKey, kKey };
  struct Case {
    const char* name;
    Call call;
    std::uint16_t status;
    Bytes data;
    ULONG expected;
  };
  // A refusal comes back as the card's status word widened to ULONG, so 0x6A82 gives 0x00006A82. A
  // 9000 with too little data gives the length error instead: 71 bytes where 72 are needed, or 3
  // where 4 are.
  const Case cases[] = {
      {"initiator data refused", Call::kData, 0x6A82, {}, 0x00006A82},
      {"initiator data of 71 bytes", Call::kData, 0x9000, Seq(0, 71), TRANSPORT_ERR_LENGTH},
      {"responder refused", Call::kDataAndKey, 0x6985, {}, 0x00006985},
      {"responder answer of 71 bytes", Call::kDataAndKey, 0x9000, Seq(0, 71), TRANSPORT_ERR_LENGTH},
      {"initiator key refused", Call::kKey, 0x6A80, {}, 0x00006A80},
      {"initiator key answer of 3 bytes", Call::kKey, 0x9000, Hex("00 00 AB"), TRANSPORT_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillKeySlot(node(), earlier_key, SGD_SM4_ECB);
    // CBC differs from the ECB that the calls below ask for, so a premature write of the new
    // algorithm would show.
    node().slots.agreement = AgreementSlot{&node(), {0x11, 0x22, 0x33, 0x44}, SGD_SM4_CBC};
    HANDLE agreement = IssueHandle(node(), HandleKind::kAgreement);
    // Taken after the slots are filled and the handle is issued, so the setup itself does not
    // count as a change.
    const HandleSlotArea before = node().slots;
    device().QueueResponse(c.status, c.data);
    ECCPUBLICKEYBLOB temp;
    std::memset(&temp, 0xCC, sizeof temp);
    // A marker value that is never dereferenced; it shows whether the export wrote the out-handle
    // before failing.
    HANDLE out = reinterpret_cast<HANDLE>(0x1);
    BYTE* id_bytes = const_cast<BYTE*>(id.data());
    ULONG rv = 0;
    switch (c.call) {
      case Call::kData:
        rv = SKF_GenerateAgreementDataWithECC(container_, SGD_SM4_ECB, &temp, id_bytes, 2, &out);
        break;
      case Call::kDataAndKey:
        rv = SKF_GenerateAgreementDataAndKeyWithECC(container_, SGD_SM4_ECB, &peer, &peer_temp, &temp, id_bytes, 2,
                                                    id_bytes, 2, &out);
        break;
      case Call::kKey:
        rv = SKF_GenerateKeyWithECC(agreement, &peer, &peer_temp, id_bytes, 2, &out);
        break;
    }
    EXPECT_EQ(rv, c.expected);
    EXPECT_EQ(BytesOf(&temp, sizeof temp), Bytes(sizeof temp, 0xCC));
    // Compares the whole handle area, so a change to a slot other than these two is caught as
    // well.
    EXPECT_EQ(std::memcmp(&node().slots, &before, sizeof before), 0);
    EXPECT_EQ(out, reinterpret_cast<HANDLE>(0x1));
  }
}

// The agreement slot carries no tag: closing its handle sends nothing and leaves the pending
// agreement, which the initiator's key command then still uses.
TEST_F(AgreementTest, ClosingTheAgreementHandleLeavesTheAgreementPending) {
  const Bytes own_id = Hex("A1");
  device().QueueResponse(0x9000, AgreementDataAnswer());
  ECCPUBLICKEYBLOB temp{};
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container_, SGD_SM4_ECB, &temp, const_cast<BYTE*>(own_id.data()), 1, &agreement),
            SAR_OK);
  // Saved before the close, so the comparison covers what SKF_CloseHandle does to the slot.
  const AgreementSlot before = node().slots.agreement;
  device().ClearRecord();
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
  EXPECT_TRUE(device().SentFrames().empty());
  EXPECT_EQ(std::memcmp(&node().slots.agreement, &before, sizeof before), 0);

  ECCPUBLICKEYBLOB responder = PublicKey(0x20, 0x40);
  ECCPUBLICKEYBLOB responder_temp = PublicKey(0x60, 0x80);
  device().QueueResponse(0x9000, Hex("00 00 AB CD"));
  HANDLE key = nullptr;
  // Passes the handle that was just closed; it still resolves because the agreement slot was left
  // intact.
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responder, &responder_temp, const_cast<BYTE*>(own_id.data()), 1, &key),
            SAR_OK);
  const Bytes frame = OnlyFrame();
  // Must stop the test on failure: the iterators below reach offset 18 and would run past the end
  // of a shorter frame.
  ASSERT_GE(frame.size(), 18u);
  // Ten bytes precede the payload, which starts with the scope 01 02 03 04 and then the pending
  // agreement's identifier.
  EXPECT_EQ(ToHex(Bytes(frame.begin() + 10, frame.begin() + 18)), "01 02 03 04 11 22 33 44");
  EXPECT_EQ(node().slots.key.alg_id, SGD_SM4_ECB);
}

}  // namespace
}  // namespace qvskf::testing
