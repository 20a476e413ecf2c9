// The streaming state machines of encryption, decryption and MAC: tables of call sequences with
// the exact bytes each call sends, what it returns and what stays pending.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/symmetric/symmetric_fixture.h"

namespace qvskf {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::KeyDataFrame;
using testing::Pattern;
using testing::Repeat;
using testing::ToHex;
using testing::WithLast;

// Each table row is one library call on a key that a matching init call has opened, and the rows
// of a sequence share that key, so bytes left pending by one row feed the next. Run loads the key,
// starts the operation and then, for each row, makes the call and compares the return code, the
// frame sent, the length, the output and the slot's pending count. The scripted card echoes cipher
// data, so expected ciphertext and plaintext are simply the bytes sent, less any padding taken
// off. The last test drives the same dispatcher by hand, with a card that refuses the command.
enum class Op { kEncrypt, kEncryptUpdate, kEncryptFinal, kDecrypt, kDecryptUpdate, kDecryptFinal, kMac, kMacUpdate, kMacFinal };
// Chooses the init call that opens a sequence, and with it the kind of key loaded; the steps that
// follow have to belong to the same operation.
enum class Start { kEncrypt, kDecrypt, kMac };

// More than the largest output in the tables, 32768 bytes. As it is also the length passed in by
// default, a row that expects kRoomy back says that the call left the length untouched.
constexpr ULONG kRoomy = 0x10000;

// Rows are filled by position, so a new field belongs at the end with a default, or the existing
// rows shift.
struct Step {
  const char* label;
  Op op;
  // Left empty for the final calls, which take no input, and for the rows that test a call without
  // any.
  Bytes input;                 // for the data calls
  ULONG rc;
  // Not compared for a MAC update, which has no length argument; those rows carry 0 as a filler.
  ULONG out_length;            // what the length reads after the call
  // An empty value differs from none: it expects a command that carries just the scope and key ID,
  // as an unpadded final sends when nothing is pending.
  std::optional<Bytes> sent;   // the data bytes of the one command sent (after scope and key ID); none: nothing sent
  // Its own size sets how many bytes are compared, so an empty value compares none, even where
  // out_length is 16.
  Bytes output;                // what the caller's buffer holds (its first out_length bytes)
  // Read from the slot after the call, whether it succeeded or not; a failed call or a size query
  // must show the count of the row before.
  std::uint8_t pending_after;
  // The value of the length on entry, which the library takes as the room in the buffer.
  ULONG capacity = kRoomy;
  // Passes a null buffer, which turns the call into a size query: it reports a length and sends
  // nothing.
  bool null_output = false;
};

// The padding value goes into the init parameters: 1 pads the last block, 0 demands whole blocks.
// It holds for all the steps, since init runs once.
struct Sequence {
  const char* name;
  Start start;
  ULONG padding;
  std::vector<Step> steps;
};

// Gives the instruction byte expected in the frame. The codes have to agree with those EchoCard
// answers, or a cipher call would get a reply without data. C0, the MAC update, is meant to get
// just a status.
std::uint8_t InsOf(Op op) {
  switch (op) {
    case Op::kEncrypt: return 0xA6;
    case Op::kEncryptUpdate: return 0xA8;
    case Op::kEncryptFinal: return 0xAA;
    case Op::kDecrypt: return 0xAE;
    case Op::kDecryptUpdate: return 0xB0;
    case Op::kDecryptFinal: return 0xB2;
    case Op::kMac: return 0xBE;
    case Op::kMacUpdate: return 0xC0;
    case Op::kMacFinal: return 0xC2;
  }
  return 0;
}

class StreamTest : public testing::SymmetricTest {
 protected:
  // Makes the one call a step names. The length goes in as the room and comes out as the result;
  // the MAC calls use the mac handle and the others the key handle. A MAC update touches neither
  // out nor length.
  ULONG Call(HANDLE key, HANDLE mac, const Step& step, Bytes& out, ULONG& length) {
    // The step is const while the library's signatures take a mutable pointer.
    BYTE* in = const_cast<BYTE*>(step.input.data());
    const ULONG n = static_cast<ULONG>(step.input.size());
    BYTE* o = step.null_output ? nullptr : out.data();
    switch (step.op) {
      case Op::kEncrypt: return SKF_Encrypt(key, in, n, o, &length);
      case Op::kEncryptUpdate: return SKF_EncryptUpdate(key, in, n, o, &length);
      case Op::kEncryptFinal: return SKF_EncryptFinal(key, o, &length);
      case Op::kDecrypt: return SKF_Decrypt(key, in, n, o, &length);
      case Op::kDecryptUpdate: return SKF_DecryptUpdate(key, in, n, o, &length);
      case Op::kDecryptFinal: return SKF_DecryptFinal(key, o, &length);
      case Op::kMac: return SKF_Mac(mac, in, n, o, &length);
      case Op::kMacUpdate: return SKF_MacUpdate(mac, in, n);
      case Op::kMacFinal: return SKF_MacFinal(mac, o, &length);
    }
    return 0;
  }

  // Plays a sequence on a freshly loaded key. It returns void because the ASSERT macros leave the
  // function on failure; that ends this sequence alone, and the caller's loop goes on to the next.
  void Run(const Sequence& sequence) {
    SCOPED_TRACE(sequence.name);
    // Decides both the algorithm of the key and, further down, which slot's pending count is read.
    const bool mac_key = sequence.start == Start::kMac;
    HANDLE key = LoadKey(mac_key ? SGD_SM4_MAC : SGD_SM4_ECB);
    HANDLE mac = nullptr;
    BLOCKCIPHERPARAM param = Param(sequence.padding);
    switch (sequence.start) {
      case Start::kEncrypt: ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK); break;
      case Start::kDecrypt: ASSERT_EQ(SKF_DecryptInit(key, param), SAR_OK); break;
      case Start::kMac: ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK); break;
    }
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE(step.label);
      // Drops the frames of earlier steps, so that what is recorded afterwards belongs to this
      // call.
      device().ClearRecord();
      // A fresh fill for each step keeps output of an earlier call from passing as output of this
      // one.
      Bytes out(kRoomy, 0xEE);
      ULONG length = step.capacity;
      EXPECT_EQ(Call(key, mac, step, out, length), step.rc);
      const std::vector<Bytes> sent = Sent();
      if (step.sent.has_value()) {
        // A MAC update expects no data back, so its frame ends without the two Le bytes.
        const bool with_le = step.op != Op::kMacUpdate;
        // Has to stop here on a mismatch, since the next line reads the first frame.
        ASSERT_EQ(sent.size(), 1u);
        // Compares the whole frame, header and lengths included. For an encrypt update of 32
        // bytes, Lc is 6 + 32 = 38 (00 00 26) and the frame length is 4 + 3 + 38 + 2 = 47 (00 2F).
        EXPECT_EQ(ToHex(sent[0]), ToHex(KeyDataFrame(InsOf(step.op), Hex("00 00 00 00"), Hex("4B 31"), *step.sent, with_le)));
      } else {
        EXPECT_TRUE(sent.empty()) << ToHex(sent.empty() ? Bytes{} : sent[0]);
      }
      if (step.op != Op::kMacUpdate) {
        EXPECT_EQ(length, step.out_length);
        EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + static_cast<long>(step.output.size()))), ToHex(step.output));
      }
      // A MAC keeps its pending bytes in a slot of its own, apart from the one the cipher calls
      // use.
      const std::uint8_t pending = mac_key ? node().slots.mac.pending_count : node().slots.key.pending_count;
      EXPECT_EQ(pending, step.pending_after);
    }
  }
};

// An update sends every whole block it can make from pending plus new bytes and keeps the rest: 5
// + 7 = 12 sends nothing, and 20 more make 32, sent at once. A padded final sends the rest filled
// up to 16, so 8 pending bytes gain eight 08 bytes. The final does not clear the pending count,
// which is why repeating it sends the same block. A buffer that is too small leaves the length and
// the pending bytes alone, and a one-shot call takes at most 32768 bytes.
TEST_F(StreamTest, Encryption) {
  // Padding is added even to whole blocks: with nothing left over, a full block of 10 bytes
  // follows.
  const Bytes pad16 = Repeat(0x10, 16);
  const std::vector<Sequence> sequences = {
      {"5, 7, 20 bytes, then a padded final with nothing pending", Start::kEncrypt, 1, {
           {"update 5", Op::kEncryptUpdate, Pattern(0x00, 5), SAR_OK, 0, std::nullopt, {}, 5},
           {"update 7", Op::kEncryptUpdate, Pattern(0x05, 7), SAR_OK, 0, std::nullopt, {}, 12},
           {"update 20", Op::kEncryptUpdate, Pattern(0x0C, 20), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 0},
           {"final", Op::kEncryptFinal, {}, SAR_OK, 16, pad16, pad16, 0},
       }},
      {"40 bytes, then a padded final", Start::kEncrypt, 1, {
           {"update 40", Op::kEncryptUpdate, Pattern(0x00, 40), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 8},
           {"final", Op::kEncryptFinal, {}, SAR_OK, 16, Concat({Pattern(0x20, 8), Repeat(0x08, 8)}),
            Concat({Pattern(0x20, 8), Repeat(0x08, 8)}), 8},
           {"a second final sends the same block", Op::kEncryptFinal, {}, SAR_OK, 16,
            Concat({Pattern(0x20, 8), Repeat(0x08, 8)}), Concat({Pattern(0x20, 8), Repeat(0x08, 8)}), 8},
       }},
      {"40 bytes, then an unpadded final", Start::kEncrypt, 0, {
           {"update 40", Op::kEncryptUpdate, Pattern(0x00, 40), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 8},
           {"final with 8 pending", Op::kEncryptFinal, {}, SAR_INDATALENERR, kRoomy, std::nullopt, {}, 8},
       }},
      {"whole blocks, then an unpadded final", Start::kEncrypt, 0, {
           {"update 32", Op::kEncryptUpdate, Pattern(0x00, 32), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 0},
           {"final sends no data", Op::kEncryptFinal, {}, SAR_OK, 0, Bytes{}, {}, 0},
       }},
      {"size queries and small buffers consume nothing", Start::kEncrypt, 1, {
           {"query below a block", Op::kEncryptUpdate, Pattern(0x00, 5), SAR_OK, 0, std::nullopt, {}, 0, kRoomy, true},
           {"update 5", Op::kEncryptUpdate, Pattern(0x00, 5), SAR_OK, 0, std::nullopt, {}, 5},
           {"query for 27", Op::kEncryptUpdate, Pattern(0x05, 27), SAR_OK, 32, std::nullopt, {}, 5, kRoomy, true},
           {"room for 31", Op::kEncryptUpdate, Pattern(0x05, 27), SAR_BUFFER_TOO_SMALL, 31, std::nullopt, {}, 5, 31},
           {"update 27", Op::kEncryptUpdate, Pattern(0x05, 27), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 0},
           {"final query", Op::kEncryptFinal, {}, SAR_OK, 16, std::nullopt, {}, 0, kRoomy, true},
           {"final with room for 15", Op::kEncryptFinal, {}, SAR_BUFFER_TOO_SMALL, 15, std::nullopt, {}, 0, 15},
       }},
      {"one-shot calls", Start::kEncrypt, 1, {
           {"16 bytes padded to 32", Op::kEncrypt, Pattern(0x00, 16), SAR_OK, 32, Concat({Pattern(0x00, 16), pad16}),
            Concat({Pattern(0x00, 16), pad16}), 0},
           {"20 bytes with room for 31", Op::kEncrypt, Pattern(0x00, 20), SAR_BUFFER_TOO_SMALL, 31, std::nullopt, {}, 0, 31},
           {"size query", Op::kEncrypt, Pattern(0x00, 20), SAR_OK, 32, std::nullopt, {}, 0, kRoomy, true},
           {"no input", Op::kEncrypt, {}, SAR_INVALIDPARAMERR, kRoomy, std::nullopt, {}, 0},
           {"32769 bytes", Op::kEncrypt, Bytes(32769, 0x01), SAR_INVALIDPARAMERR, kRoomy, std::nullopt, {}, 0},
       }},
      {"one-shot unpadded", Start::kEncrypt, 0, {
           {"20 bytes", Op::kEncrypt, Pattern(0x00, 20), SAR_INDATALENERR, kRoomy, std::nullopt, {}, 0},
           {"32768 bytes in one command", Op::kEncrypt, Repeat(0x5C, 32768), SAR_OK, 32768, Repeat(0x5C, 32768),
            Repeat(0x5C, 32768), 0},
       }},
  };
  // Each sequence loads its own key and runs its own init, so their order does not matter.
  for (const Sequence& sequence : sequences) Run(sequence);
}

// An update keeps the last block back when the data ends on a block boundary, because it may hold
// the padding: 48 bytes send 32 and hold 16, while 20 send 16 and leave 4. The final can check its
// pad count only after the card has answered, so a bad count (2F, above 16) or room for 11 of 12
// bytes fails with the command already sent and the length at 16. A one-shot call instead needs
// room for the whole input before it sends anything, and checks the count against the full length:
// 21 hex is 33, above 32.
TEST_F(StreamTest, Decryption) {
  const std::vector<Sequence> sequences = {
      {"one block is held back for the final", Start::kDecrypt, 1, {
           {"update 16", Op::kDecryptUpdate, WithLast(Pattern(0x00, 16), 0x04), SAR_OK, 0, std::nullopt, {}, 16},
           {"final takes 4 pad bytes off", Op::kDecryptFinal, {}, SAR_OK, 12, WithLast(Pattern(0x00, 16), 0x04),
            Pattern(0x00, 12), 16},
       }},
      {"48, then 10: the final has no whole block", Start::kDecrypt, 1, {
           {"update 48", Op::kDecryptUpdate, Pattern(0x00, 48), SAR_OK, 32, Pattern(0x00, 32), Pattern(0x00, 32), 16},
           {"update 10 delivers the held block", Op::kDecryptUpdate, Pattern(0x30, 10), SAR_OK, 16, Pattern(0x20, 16),
            Pattern(0x20, 16), 10},
           {"final", Op::kDecryptFinal, {}, SAR_DECRYPTPADERR, kRoomy, std::nullopt, {}, 10},
       }},
      {"final right after the start", Start::kDecrypt, 1, {
           {"final", Op::kDecryptFinal, {}, SAR_DECRYPTPADERR, kRoomy, std::nullopt, {}, 0},
       }},
      {"unpadded: a part block, then the rest of the block", Start::kDecrypt, 0, {
           {"update 20", Op::kDecryptUpdate, Pattern(0x00, 20), SAR_OK, 16, Pattern(0x00, 16), Pattern(0x00, 16), 4},
           {"update 12 completes a block, held back", Op::kDecryptUpdate, Pattern(0x14, 12), SAR_OK, 0, std::nullopt, {}, 16},
           {"final delivers it whole", Op::kDecryptFinal, {}, SAR_OK, 16, Pattern(0x10, 16), Pattern(0x10, 16), 16},
       }},
      {"a held block and two more", Start::kDecrypt, 1, {
           {"update 16", Op::kDecryptUpdate, Pattern(0x00, 16), SAR_OK, 0, std::nullopt, {}, 16},
           {"room for 31 of 32", Op::kDecryptUpdate, Pattern(0x10, 32), SAR_BUFFER_TOO_SMALL, 31, std::nullopt, {}, 16, 31},
           {"update 32 delivers the held block and one more", Op::kDecryptUpdate, Pattern(0x10, 32), SAR_OK, 32,
            Pattern(0x00, 32), Pattern(0x00, 32), 16},
           {"final with a pad count above 16", Op::kDecryptFinal, {}, SAR_DECRYPTPADERR, 16, Pattern(0x20, 16), {}, 16},
       }},
      {"final output checked against the room on entry", Start::kDecrypt, 1, {
           {"update 16", Op::kDecryptUpdate, WithLast(Pattern(0x00, 16), 0x04), SAR_OK, 0, std::nullopt, {}, 16},
           {"query", Op::kDecryptFinal, {}, SAR_OK, 16, std::nullopt, {}, 16, 0, true},
           {"room for 11 of 12", Op::kDecryptFinal, {}, SAR_BUFFER_TOO_SMALL, 16, WithLast(Pattern(0x00, 16), 0x04), {}, 16, 11},
       }},
      {"one-shot with padding", Start::kDecrypt, 1, {
           {"pad 4", Op::kDecrypt, WithLast(Pattern(0x00, 32), 0x04), SAR_OK, 28, WithLast(Pattern(0x00, 32), 0x04),
            Pattern(0x00, 28), 0},
           {"pad count 0 keeps every byte", Op::kDecrypt, WithLast(Pattern(0x00, 32), 0x00), SAR_OK, 32,
            WithLast(Pattern(0x00, 32), 0x00), WithLast(Pattern(0x00, 32), 0x00), 0},
           {"pad count above the length", Op::kDecrypt, WithLast(Pattern(0x00, 32), 0x21), SAR_DECRYPTPADERR, 32,
            WithLast(Pattern(0x00, 32), 0x21), {}, 0},
           {"not whole blocks", Op::kDecrypt, Pattern(0x00, 20), SAR_INDATALENERR, kRoomy, std::nullopt, {}, 0},
           {"room for less than the input", Op::kDecrypt, Pattern(0x00, 32), SAR_BUFFER_TOO_SMALL, 28, std::nullopt, {}, 0, 28},
       }},
  };
  for (const Sequence& sequence : sequences) Run(sequence);
}

// Unlike decryption, a MAC update holds no whole block back: 16 bytes go out at once. The final
// pads or refuses the rest as encryption does, but the result is 16 bytes whatever the input size.
// One-shot input above 32768 bytes gives SAR_INDATALENERR here, where encryption gives
// SAR_INVALIDPARAMERR.
TEST_F(StreamTest, Mac) {
  // The card answers this same value for any data, so the sent column, not the output, shows that
  // the right bytes were covered.
  const Bytes mac = testing::EchoMac();
  const Bytes pad16 = Repeat(0x10, 16);
  const std::vector<Sequence> sequences = {
      {"5, 7, 20 bytes, then a padded final", Start::kMac, 1, {
           {"update 5", Op::kMacUpdate, Pattern(0x00, 5), SAR_OK, 0, std::nullopt, {}, 5},
           {"update 7", Op::kMacUpdate, Pattern(0x05, 7), SAR_OK, 0, std::nullopt, {}, 12},
           {"update 20", Op::kMacUpdate, Pattern(0x0C, 20), SAR_OK, 0, Pattern(0x00, 32), {}, 0},
           {"final", Op::kMacFinal, {}, SAR_OK, 16, pad16, mac, 0},
       }},
      {"5, 7, 20 bytes, then an unpadded final", Start::kMac, 0, {
           {"update 5", Op::kMacUpdate, Pattern(0x00, 5), SAR_OK, 0, std::nullopt, {}, 5},
           {"update 7", Op::kMacUpdate, Pattern(0x05, 7), SAR_OK, 0, std::nullopt, {}, 12},
           {"update 20", Op::kMacUpdate, Pattern(0x0C, 20), SAR_OK, 0, Pattern(0x00, 32), {}, 0},
           {"final sends no data", Op::kMacFinal, {}, SAR_OK, 16, Bytes{}, mac, 0},
       }},
      {"40 bytes, then a padded final", Start::kMac, 1, {
           {"update 40", Op::kMacUpdate, Pattern(0x00, 40), SAR_OK, 0, Pattern(0x00, 32), {}, 8},
           {"final", Op::kMacFinal, {}, SAR_OK, 16, Concat({Pattern(0x20, 8), Repeat(0x08, 8)}), mac, 8},
       }},
      {"40 bytes, then an unpadded final", Start::kMac, 0, {
           {"update 40", Op::kMacUpdate, Pattern(0x00, 40), SAR_OK, 0, Pattern(0x00, 32), {}, 8},
           {"final with 8 pending", Op::kMacFinal, {}, SAR_INDATALENERR, kRoomy, std::nullopt, {}, 8},
       }},
      {"no block is held back", Start::kMac, 1, {
           {"update 16", Op::kMacUpdate, Pattern(0x00, 16), SAR_OK, 0, Pattern(0x00, 16), {}, 0},
           {"update 48", Op::kMacUpdate, Pattern(0x10, 48), SAR_OK, 0, Pattern(0x10, 48), {}, 0},
           {"final query", Op::kMacFinal, {}, SAR_OK, 16, std::nullopt, {}, 0, kRoomy, true},
           // A null output is a size query whatever capacity comes with it.
           {"final query with room for 15", Op::kMacFinal, {}, SAR_OK, 16, std::nullopt, {}, 0, 15, true},
           {"final query with no room", Op::kMacFinal, {}, SAR_OK, 16, std::nullopt, {}, 0, 0, true},
           {"final with room for 15", Op::kMacFinal, {}, SAR_BUFFER_TOO_SMALL, 15, std::nullopt, {}, 0, 15},
           {"final", Op::kMacFinal, {}, SAR_OK, 16, pad16, mac, 0},
       }},
      {"one-shot with padding", Start::kMac, 1, {
           {"16 bytes send 32", Op::kMac, Pattern(0x00, 16), SAR_OK, 16, Concat({Pattern(0x00, 16), pad16}), mac, 0},
           {"size query", Op::kMac, Pattern(0x00, 16), SAR_OK, 16, std::nullopt, {}, 0, 16, true},
           // A null output is a size query whatever capacity comes with it: nothing sent, length 16.
           {"size query with room for 15", Op::kMac, Pattern(0x00, 16), SAR_OK, 16, std::nullopt, {}, 0, 15, true},
           {"size query with no room", Op::kMac, Pattern(0x00, 16), SAR_OK, 16, std::nullopt, {}, 0, 0, true},
           {"room for 15", Op::kMac, Pattern(0x00, 16), SAR_BUFFER_TOO_SMALL, 15, std::nullopt, {}, 0, 15},
           {"32769 bytes", Op::kMac, Bytes(32769, 0x01), SAR_INDATALENERR, kRoomy, std::nullopt, {}, 0},
           {"no input", Op::kMac, {}, SAR_INVALIDPARAMERR, kRoomy, std::nullopt, {}, 0},
       }},
      {"one-shot unpadded", Start::kMac, 0, {
           {"20 bytes", Op::kMac, Pattern(0x00, 20), SAR_INDATALENERR, kRoomy, std::nullopt, {}, 0},
           {"32768 bytes in one command", Op::kMac, Repeat(0x3C, 32768), SAR_OK, 16, Repeat(0x3C, 32768), mac, 0},
       }},
  };
  for (const Sequence& sequence : sequences) Run(sequence);
}

// A card that refuses a streaming command leaves the key slot, pending block included, exactly as
// it was, so the caller may repeat the call.
TEST_F(StreamTest, ARefusedCommandLeavesTheKeySlotAsItWas) {
  // One command the card will refuse, together with the state the slot is in beforehand.
  struct Case {
    const char* name;
    bool decrypt;
    ULONG padding;
    // Small enough that the first update sends nothing: 8 bytes are below a block, and a
    // decryption holds 16 back. With 0 that update is skipped.
    std::size_t first_update;  // bytes pending before the refused call
    Op op;
    // Bytes given to the refused call; 0 for the finals, which take none.
    std::size_t input;
  };
  // Every case gets as far as the card, finals with nothing pending included, as a refusal can
  // come only from there. The updates would change the slot if they succeeded: 8 + 24 bytes would
  // leave 0 pending, and 16 + 20 would leave 4.
  const Case cases[] = {
      {"encrypt update", false, 1, 8, Op::kEncryptUpdate, 24},
      {"padded encrypt final", false, 1, 8, Op::kEncryptFinal, 0},
      {"padded encrypt final, nothing pending", false, 1, 0, Op::kEncryptFinal, 0},
      {"unpadded encrypt final", false, 0, 0, Op::kEncryptFinal, 0},
      {"decrypt update", true, 1, 16, Op::kDecryptUpdate, 20},
      {"decrypt final", true, 1, 16, Op::kDecryptFinal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE key = LoadKey(SGD_SM4_ECB);
    ASSERT_EQ(c.decrypt ? SKF_DecryptInit(key, Param(c.padding)) : SKF_EncryptInit(key, Param(c.padding)), SAR_OK);
    Bytes out(64, 0xEE);
    ULONG length = 64;
    if (c.first_update != 0) {
      Bytes held = Pattern(0x40, c.first_update);
      ASSERT_EQ(c.decrypt ? SKF_DecryptUpdate(key, held.data(), static_cast<ULONG>(held.size()), out.data(), &length)
                          : SKF_EncryptUpdate(key, held.data(), static_cast<ULONG>(held.size()), out.data(), &length),
                SAR_OK);
    }
    // A copy by value, taken after the first update so that it contains the pending bytes.
    const KeySlot before = node().slots.key;
    device().ClearRecord();
    // The next command gets this status word in place of the echo.
    device().QueueResponse(0x6A80);
    // Call reads just the operation, the input and the null flag; the expectations in this step
    // are fillers, and the checks are made below.
    Step step{"refused", c.op, Pattern(0x60, c.input), 0, 0, std::nullopt, {}, 0};
    // The first update set the length to 0 as it had no output. Left so, the call would fail for
    // lack of room and never reach the card.
    length = 64;
    // The card's status word comes back to the caller unchanged, widened to a ULONG. No case is a
    // MAC, so the mac handle can be null.
    EXPECT_EQ(Call(key, nullptr, step, out, length), 0x00006A80u);
    // Shows that the command did go out, so the error is the card's and not that of an earlier
    // check.
    EXPECT_EQ(Sent().size(), 1u);
    // Comparing the slot's raw bytes covers all its fields, not just the pending count, and the
    // hex form shows where they differ.
    EXPECT_EQ(ToHex(Bytes(reinterpret_cast<const std::uint8_t*>(&node().slots.key),
                          reinterpret_cast<const std::uint8_t*>(&node().slots.key) + sizeof(KeySlot))),
              ToHex(Bytes(reinterpret_cast<const std::uint8_t*>(&before),
                          reinterpret_cast<const std::uint8_t*>(&before) + sizeof(KeySlot))));
  }
}

}  // namespace
}  // namespace qvskf
