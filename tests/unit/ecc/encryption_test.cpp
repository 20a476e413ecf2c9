// The SM2 encryption exports against the scripted key: the exact commands, the key slot a
// session-key export fills, and every length inside an answer checked against what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ecc_test_support.h"
#include "symmetric/key_slot.h"

namespace qvskf::testing {
namespace {

using EncryptionTest = EccTest;

// ToHex puts spaces between bytes, while the log text searched by these tests has none, so the
// spaces are removed before the two are compared.
std::string LogHex(const Bytes& bytes) {
  std::string hex = ToHex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

// The answer of an export-session-key or external-encrypt command.
Bytes CipherAnswer(std::uint32_t cipher_len, const Bytes& cipher, const Bytes& tail = {}) {
  // Offsets in the answer: four leading bytes, X at 4, Y at 36, HASH at 68, the cipher length at
  // 100 with its high byte first, the cipher at 104, then the tail. The length is passed apart
  // from the cipher bytes so that a test can make the two disagree.
  return Concat({Hex("00 00 00 00"), Seq(0x10, 32), Seq(0x30, 32), Seq(0x50, 32),
                 Bytes{static_cast<std::uint8_t>(cipher_len >> 24), static_cast<std::uint8_t>(cipher_len >> 16),
                       static_cast<std::uint8_t>(cipher_len >> 8), static_cast<std::uint8_t>(cipher_len)},
                 cipher, tail});
}

// A session key already live on the device, to show what a failed export leaves.
void LoadEarlierKey(DeviceNode& node) {
  // This key ID differs from the AB CD that the scripted answers carry, so a slot overwritten by a
  // failed export can be told from one left alone.
  const std::uint8_t key_id[2] = {0x77, 0x88};
  FillKeySlot(node, key_id, SGD_SM1_ECB);
}

// The algorithm goes out high byte first as 00 00 04 01 after the scope and the public key, and
// the two bytes behind the cipher in the answer come back as the slot's key ID.
TEST_F(EncryptionTest, ExportSessionKeySendsTheKeyAndFillsTheKeySlot) {
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  node().slots.mac.tag = kMacSlotTag;  // the fill clears the MAC slot that lies in the key's span
  device().QueueResponse(0x9000, CipherAnswer(16, Seq(0xC0, 16), Hex("AB CD")));
  // The 0xCC fill makes the zero first halves of X and Y meaningful: they can only be zero
  // afterwards because the export wrote them.
  CipherBlobStorage blob(16, 0xCC);
  HANDLE handle = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(container_, SGD_SM4_ECB, &key, blob.get(), &handle), SAR_OK);

  const Bytes frame = OnlyFrame();
  // 3 bytes of tag and length, 4 of header, 3 of Lc, 76 of data (4 scope, 68 public key, 4
  // algorithm) and 2 of Le make 88.
  EXPECT_EQ(frame.size(), 88u);
  EXPECT_EQ(ToHex(frame), ToHex(Frame("80 78 00 00", Concat({ScopeBytes(), PublicKeyWire(0x20, 0x40), Hex("00 00 04 01")}),
                                      0x0000)));
  // The card's length 00 00 00 10 is stored in the blob in host order, 10 00 00 00.
  EXPECT_EQ(ToHex(blob.bytes()), ToHex(Concat({Bytes(32, 0), Seq(0x10, 32), Bytes(32, 0), Seq(0x30, 32), Seq(0x50, 32),
                                              Hex("10 00 00 00"), Seq(0xC0, 16)})));
  const KeySlot& slot = node().slots.key;
  EXPECT_EQ(handle, CurrentHandle(node(), HandleKind::kKey));
  EXPECT_EQ(slot.tag, kKeySlotTag);
  EXPECT_EQ(slot.device, &node());
  EXPECT_EQ(ToHex(Bytes(slot.key_id, slot.key_id + 2)), "AB CD");
  EXPECT_EQ(slot.alg_id, SGD_SM4_ECB);
  EXPECT_EQ(node().slots.mac.tag, 0u);
}

TEST_F(EncryptionTest, ExportSessionKeyTakesTheFirstSixteenCipherBytes) {
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  // The card declares 20 cipher bytes but the blob has room for 16. The key ID still lies behind
  // all 20, so it has to be found with the declared length: stepping over only 16 would give D0 D1
  // instead of AB CD.
  device().QueueResponse(0x9000, CipherAnswer(20, Seq(0xC0, 20), Hex("AB CD")));
  CipherBlobStorage blob(16, 0xCC);
  HANDLE handle = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(container_, 0x00000102, &key, blob.get(), &handle), SAR_OK);
  EXPECT_EQ(blob->CipherLen, 16u);
  EXPECT_EQ(ToHex(Bytes(blob.cipher(), blob.cipher() + 16)), ToHex(Seq(0xC0, 16)));
  EXPECT_EQ(ToHex(Bytes(node().slots.key.key_id, node().slots.key.key_id + 2)), "AB CD");
}

// A refusal or a malformed answer leaves the blob zeroed (it is cleared before the card is asked)
// and the earlier key handle valid.
TEST_F(EncryptionTest, FailedExportSessionKeyLeavesTheBlobZeroAndTheSlotAsItWas) {
  struct Case {
    const char* name;
    std::uint16_t status;
    Bytes data;
    ULONG expected;
  };
  // The 15-byte case has 17 bytes after its length field, so a test of the total alone would not
  // catch it. The 4 GB case guards the arithmetic: 104 + 0xFFFFFFFF in 32 bits wraps to 103, which
  // would seem to fit the answer. The last case ends at offset 100, just where the length should
  // start.
  const Case cases[] = {
      {"card refuses", 0x6A82, {}, 0x00006A82},
      {"cipher of 15 bytes", 0x9000, CipherAnswer(15, Seq(0xC0, 15), Hex("AB CD")), TRANSPORT_ERR_LENGTH},
      {"no key ID", 0x9000, CipherAnswer(16, Seq(0xC0, 16)), TRANSPORT_ERR_LENGTH},
      {"one byte of key ID", 0x9000, CipherAnswer(16, Seq(0xC0, 16), Hex("AB")), TRANSPORT_ERR_LENGTH},
      {"cipher length past the answer", 0x9000, CipherAnswer(40, Seq(0xC0, 20), Hex("AB CD")), TRANSPORT_ERR_LENGTH},
      {"cipher length of 4 GB", 0x9000, CipherAnswer(0xFFFFFFFF, Seq(0xC0, 16), Hex("AB CD")), TRANSPORT_ERR_LENGTH},
      {"no cipher length", 0x9000, Seq(0, 100), TRANSPORT_ERR_LENGTH},
  };
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot is filled again for every case and copied afterwards, so the byte comparison below
    // covers the effect of this one call only.
    LoadEarlierKey(node());
    const KeySlot before = node().slots.key;
    device().QueueResponse(c.status, c.data);
    CipherBlobStorage blob(16, 0xCC);
    // A marker value, never used as a handle; finding it unchanged shows that a failed export does
    // not write the output parameter.
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_ECCExportSessionKey(container_, SGD_SM4_ECB, &key, blob.get(), &handle), c.expected);
    // 165 bytes are the 164 fixed ones and the first cipher byte. The other 15 bytes of the
    // storage are not checked, so the test promises nothing about them.
    EXPECT_EQ(ToHex(Bytes(blob.bytes().begin(), blob.bytes().begin() + 165)), ToHex(Bytes(165, 0)));
    EXPECT_EQ(std::memcmp(&node().slots.key, &before, sizeof before), 0);
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
  }
}

TEST_F(EncryptionTest, ExternalEncryptOfTheLongestPlaintext) {
  constexpr std::size_t kLongest = 32672;
  const Bytes plaintext = Seq(0x01, kLongest);
  const Bytes cipher = Seq(0x80, kLongest);
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  device().QueueResponse(0x9000, CipherAnswer(kLongest, cipher));
  CipherBlobStorage blob(kLongest, 0xCC);
  ASSERT_EQ(SKF_ExtECCEncrypt(hdev_, &key, const_cast<BYTE*>(plaintext.data()), kLongest, blob.get()), SAR_OK);

  const Bytes frame = OnlyFrame();
  // 10 bytes before the data, 68 of public key, 4 of plaintext length, 32672 of plaintext and 2 of
  // Le make 32756. The plaintext length is 7F A0 on the wire and A0 7F in the blob.
  EXPECT_EQ(frame.size(), 32756u);
  EXPECT_EQ(frame, Frame("80 7A 00 00", Concat({PublicKeyWire(0x20, 0x40), Hex("00 00 7F A0"), plaintext}), 0x0000));
  // The first halves of the coordinate fields are zero, whatever the caller's blob held.
  const Bytes expected = Concat({Bytes(32, 0), Seq(0x10, 32), Bytes(32, 0), Seq(0x30, 32), Seq(0x50, 32),
                                 Hex("A0 7F 00 00"), cipher});
  EXPECT_EQ(blob.bytes(), expected);
}

TEST_F(EncryptionTest, ExternalEncryptChecksTheCipherLengthOfTheAnswer) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Bytes plaintext = Seq(0x01, 5);
  // Lengths 4 and 6 both fit the blob's room of 8 and all their bytes arrive, so only a comparison
  // with the 5 plaintext bytes can reject them. The third case declares 5 but brings 4, and the
  // last stops one byte before the end of HASH.
  const Case cases[] = {
      {"cipher length not the plaintext length", CipherAnswer(4, Seq(0x80, 4))},
      {"cipher length longer than the plaintext", CipherAnswer(6, Seq(0x80, 6))},
      {"cipher bytes short of the length", CipherAnswer(5, Seq(0x80, 4))},
      {"no cipher length", Seq(0, 99)},
  };
  ECCPUBLICKEYBLOB key = PublicKey(0x20, 0x40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device().QueueResponse(0x9000, c.data);
    CipherBlobStorage blob(8, 0xCC);
    EXPECT_EQ(SKF_ExtECCEncrypt(hdev_, &key, const_cast<BYTE*>(plaintext.data()), 5, blob.get()),
              TRANSPORT_ERR_LENGTH);
    // Unlike the session-key export, which zeroes the blob first, this one must leave the caller's
    // bytes untouched on failure.
    EXPECT_EQ(blob.bytes(), Bytes(164 + 8, 0xCC));
  }
  // A refusal comes back as the bare status word, and here too the blob keeps its fill.
  device().QueueResponse(0x6A80);
  CipherBlobStorage blob(8, 0xCC);
  EXPECT_EQ(SKF_ExtECCEncrypt(hdev_, &key, const_cast<BYTE*>(plaintext.data()), 5, blob.get()), 0x00006A80u);
  EXPECT_EQ(blob.bytes(), Bytes(164 + 8, 0xCC));
}

TEST_F(EncryptionTest, ExternalDecryptSendsTheKeyLoggedAsZeros) {
  LogCapture log;
  ECCPRIVATEKEYBLOB key = PrivateKey(0xA0);
  CipherBlobStorage cipher(5);
  cipher.Fill(0x10, 0x30, 0x50, Hex("C1 C2 C3 C4 C5"));
  device().QueueResponse(0x9000, Hex("00 00 00 05 61 62 63 64 65"));
  // The buffer is larger than the plaintext, so the three trailing CC bytes show that nothing is
  // written past the 5 bytes reported in length.
  Bytes plain(8, 0xCC);
  ULONG length = 8;
  ASSERT_EQ(SKF_ExtECCDecrypt(hdev_, &key, cipher.get(), plain.data(), &length), SAR_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(ToHex(plain), "61 62 63 64 65 CC CC CC");

  const Bytes sent = Frame("80 7C 00 00", Concat({Hex("00 00 01 00"), Seq(0xA0, 32), Seq(0x10, 32), Seq(0x30, 32),
                                                  Seq(0x50, 32), Hex("00 00 00 05 C1 C2 C3 C4 C5")}),
                           0x0000);
  EXPECT_EQ(sent.size(), 148u + 5u);
  EXPECT_EQ(ToHex(OnlyFrame()), ToHex(sent));
  Bytes logged = sent;
  // The private key starts at 14, after 10 frame bytes and the 4-byte bit length, and ends before
  // 46. The logged frame keeps its full size, with only these 32 bytes zeroed.
  std::fill(logged.begin() + 14, logged.begin() + 46, 0);
  const std::string text = log.Contents();
  EXPECT_NE(text.find(LogHex(logged)), std::string::npos);
  // Finding the masked frame is not enough, since the key could also be logged elsewhere; this
  // looks for its hex in the whole log.
  EXPECT_EQ(text.find(LogHex(Seq(0xA0, 32))), std::string::npos);
}

TEST_F(EncryptionTest, PrivateKeyDecryptPassesTheSelectorAsP1) {
  CipherBlobStorage cipher(3);
  cipher.Fill(0x10, 0x30, 0x50, Hex("C1 C2 C3"));
  struct Case {
    const char* name;
    ULONG selector;
    const char* header;
  };
  for (const Case& c : {Case{"selector 0", 0, "80 E4 00 00"}, Case{"selector 1", 1, "80 E4 01 00"}}) {
    SCOPED_TRACE(c.name);
    // OnlyFrame expects exactly one frame, so the one sent in the previous pass has to be dropped
    // first.
    device().ClearRecord();
    device().QueueResponse(0x9000, Hex("00 00 00 02 61 62"));
    Bytes plain(3, 0xCC);
    ULONG length = 3;
    ASSERT_EQ(SKF_ECCPrvKeyDecrypt(container_, c.selector, cipher.get(), plain.data(), &length), SAR_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(ToHex(plain), "61 62 CC");
    // No length of C2 in this command: the cipher runs to the end of the data.
    const Bytes sent = Frame(c.header, Concat({ScopeBytes(), Seq(0x10, 32), Seq(0x30, 32), Seq(0x50, 32), Hex("C1 C2 C3")}),
                             0x0000);
    EXPECT_EQ(sent.size(), 112u + 3u);
    EXPECT_EQ(ToHex(OnlyFrame()), ToHex(sent));
  }
}

// Both decrypt exports: the size query and the capacity tests before the command, and the
// plaintext length of the answer checked against what arrived and against the capacity.
TEST_F(EncryptionTest, DecryptLengthsBeforeAndAfterTheCommand) {
  ECCPRIVATEKEYBLOB key = PrivateKey(0xA0);
  CipherBlobStorage cipher(5);
  cipher.Fill(0x10, 0x30, 0x50, Hex("C1 C2 C3 C4 C5"));
  using Call = std::function<ULONG(BYTE*, ULONG*)>;
  struct Export {
    const char* name;
    Call call;
  };
  // The lambdas hold references to key and cipher, which therefore have to outlive this table.
  // They give both exports one signature so that the same cases run against each.
  const Export exports[] = {
      {"SKF_ExtECCDecrypt", [&](BYTE* out, ULONG* len) { return SKF_ExtECCDecrypt(hdev_, &key, cipher.get(), out, len); }},
      {"SKF_ECCPrvKeyDecrypt", [&](BYTE* out, ULONG* len) { return SKF_ECCPrvKeyDecrypt(container_, 0, cipher.get(), out, len); }},
  };
  struct Case {
    const char* name;
    bool buffer;
    ULONG capacity;
    std::optional<Bytes> answer;  // none: nothing may be sent
    ULONG expected;
    ULONG length_after;
    Bytes plain_after;
  };
  // CipherLen is 5, so a query reports 5 and a capacity of 4 is refused unsent. Two cases declare
  // 6 bytes: with 6 arrived and capacity 5 the buffer is too small, while with 5 arrived and
  // capacity 8 the answer itself is at fault. In the failing cases length keeps the capacity
  // passed in.
  const Case cases[] = {
      {"size query", false, 0, std::nullopt, SAR_OK, 5, Bytes(8, 0xCC)},
      {"capacity of CipherLen - 1", true, 4, std::nullopt, SAR_BUFFER_TOO_SMALL, 4, Bytes(8, 0xCC)},
      {"plaintext shorter than the cipher", true, 5, Hex("00 00 00 01 61"), SAR_OK, 1, Hex("61 CC CC CC CC CC CC CC")},
      {"empty plaintext", true, 5, Hex("00 00 00 00"), SAR_OK, 0, Bytes(8, 0xCC)},
      {"plaintext past the capacity", true, 5, Concat({Hex("00 00 00 06"), Seq(0x61, 6)}), SAR_BUFFER_TOO_SMALL, 5,
       Bytes(8, 0xCC)},
      {"plaintext length past the answer", true, 8, Concat({Hex("00 00 00 06"), Seq(0x61, 5)}), TRANSPORT_ERR_LENGTH, 8,
       Bytes(8, 0xCC)},
      {"plaintext length of 4 GB", true, 8, Concat({Hex("FF FF FF FF"), Seq(0x61, 5)}), TRANSPORT_ERR_LENGTH, 8,
       Bytes(8, 0xCC)},
      {"no plaintext length", true, 8, Hex("00 00 00"), TRANSPORT_ERR_LENGTH, 8, Bytes(8, 0xCC)},
  };
  for (const Export& e : exports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.name);
      device().ClearRecord();
      if (c.answer) device().QueueResponse(0x9000, *c.answer);
      // The buffer has 8 bytes whatever capacity is claimed, so a write beyond a claimed 4 or 5
      // would show up in the comparison.
      Bytes plain(8, 0xCC);
      ULONG length = c.capacity;
      EXPECT_EQ(e.call(c.buffer ? plain.data() : nullptr, &length), c.expected);
      EXPECT_EQ(length, c.length_after);
      EXPECT_EQ(ToHex(plain), ToHex(c.plain_after));
      // The count proves that a size query or a short capacity is settled before the card is
      // asked.
      EXPECT_EQ(device().SentFrames().size(), c.answer ? 1u : 0u);
    }
  }
}

// A decrypt size query answers without the end banner (and without an error tip); a real
// decryption ends with it.
TEST_F(EncryptionTest, DecryptSizeQueryWritesNoEndBanner) {
  ECCPRIVATEKEYBLOB key = PrivateKey(0xA0);
  CipherBlobStorage cipher(5);
  cipher.Fill(0x10, 0x30, 0x50, Hex("C1 C2 C3 C4 C5"));
  struct Case {
    const char* name;
    std::function<ULONG(BYTE*, ULONG*)> call;
  };
  const Case cases[] = {
      {"SKF_ExtECCDecrypt", [&](BYTE* out, ULONG* len) { return SKF_ExtECCDecrypt(hdev_, &key, cipher.get(), out, len); }},
      {"SKF_ECCPrvKeyDecrypt",
       [&](BYTE* out, ULONG* len) { return SKF_ECCPrvKeyDecrypt(container_, 0, cipher.get(), out, len); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // A fresh capture for each export keeps the banners of the previous one out of the searches.
    LogCapture log;
    ULONG length = 0;
    ASSERT_EQ(c.call(nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 5u);
    std::string text = log.Contents();
    EXPECT_NE(text.find(name + " Start!"), std::string::npos);
    EXPECT_EQ(text.find(name + " End!"), std::string::npos);
    EXPECT_EQ(text.find("<" + name + ">:"), std::string::npos);

    // Clearing here ties the end banner found below to the real decryption. The length of 5 left
    // by the query serves as the capacity of that call.
    log.Clear();
    device().QueueResponse(0x9000, Hex("00 00 00 05 61 62 63 64 65"));
    Bytes plain(5, 0xCC);
    ASSERT_EQ(c.call(plain.data(), &length), SAR_OK);
    EXPECT_NE(log.Contents().find(name + " End!"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvskf::testing
