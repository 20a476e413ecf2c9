/*
 * Builds and sends the commands that clear a card and lay down a new file system. Each public
 * function pairs a fixed header with fixed data bytes and hands them to Send, which makes one
 * frame, exchanges it and returns the code as it came. No state is kept between calls, so the
 * order of the public functions is up to the caller; only the sequence inside CreateFileSystem is
 * fixed here.
 */
#include "cardinit/card_init_commands.h"

#include <array>

#include "device/command_buffer.h"
#include "device/frame.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsDeleteFile = 0xE1;
constexpr std::uint8_t kInsWriteKey = 0xD4;
constexpr std::uint8_t kInsReset = 0xE2;

constexpr std::array<std::uint8_t, 4> kBlankCardPreparation = {0x00, 0x00, 0x40, 0x00};
constexpr std::array<std::uint8_t, 2> kMasterFileId = {0x3F, 0x00};
// The master-file record: these 16 bytes, then the master-file record value.
constexpr std::array<std::uint8_t, 16> kMasterFileRecordHead = {0x00, 0x00, 0x00, 0x11, 0xB0, 0x3F, 0x00, 0x01,
                                                                0x00, 0xA7, 0x23, 0x00, 0x00, 0x80, 0x00, 0xEF};
constexpr std::array<std::uint8_t, 16> kFileRecord = {0x00, 0x00, 0x00, 0x01, 0x6A, 0xEF, 0x80, 0xC3,
                                                      0x00, 0x80, 0x03, 0x18, 0xEF, 0xEF, 0x00, 0x11};
// Key-record headers; their last byte (0x10) is the length of the value that follows.
constexpr std::array<std::uint8_t, 8> kFirstKeyRecordHead = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x11, 0x10};
constexpr std::array<std::uint8_t, 8> kSecondKeyRecordHead = {0x0E, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10};

struct Header {
  std::uint8_t cla, ins, p1, p2;
};
// Preparation, file creation and end of creation share one instruction byte and are told apart by
// P1 and P2 alone. kCreateFile is even sent twice with the same header, so there only the data
// says which record is meant.
constexpr Header kPrepare = {kClaProprietary, kInsCreate, 0x06, 0x97};
constexpr Header kDeleteMasterFile = {kClaProprietary, kInsDeleteFile, 0x00, 0x01};
constexpr Header kCreateFile = {kClaProprietary, kInsCreate, 0x01, 0x00};
constexpr Header kWriteFirstKeyRecord = {kClaIso, kInsWriteKey, 0x01, 0x00};
constexpr Header kWriteSecondKeyRecord = {kClaIso, kInsWriteKey, 0x00, 0x00};
constexpr Header kEndOfCreation = {kClaProprietary, kInsCreate, 0x02, 0x00};
constexpr Header kReset = {kClaIso, kInsReset, 0x00, 0x00};

// One command: the header, then the fixed bytes and the secret value as data (or, with neither,
// the three zero bytes of a command without data).
[[nodiscard]] ULONG Send(DeviceNode& node, const Header& h, std::span<const std::uint8_t> fixed,
                         std::span<const std::uint8_t> secret = {}) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, h.cla, h.ins, h.p1, h.p2);
  // A command without data still needs its three zero bytes; opening a data field for it would
  // give the frame a different form.
  if (fixed.empty() && secret.empty()) {
    frame.EmptyLe();
  } else {
    frame.BeginData().Bytes(fixed);
    // The value goes in through its own call so that dumps show zeros for it. It follows the fixed
    // bytes in the same data field: a 16-byte head and a 16-byte value give 32 bytes.
    if (!secret.empty()) frame.Secret(secret);
    frame.EndData();
  }
  Response answer;
  return node.Exchange(frame, answer);
}

}  // namespace

ULONG PrepareBlankCard(DeviceNode& node) { return Send(node, kPrepare, kBlankCardPreparation); }

ULONG DeleteMasterFile(DeviceNode& node) { return Send(node, kDeleteMasterFile, kMasterFileId); }

ULONG CreateFileSystem(DeviceNode& node, const CardInitValues& values) {
  // The first failure ends the sequence and its code is returned. Nothing is undone, so the card
  // keeps what the earlier commands created.
  if (ULONG rv = Send(node, kCreateFile, kMasterFileRecordHead, values.master_file_record_value); rv != SAR_OK) {
    return rv;
  }
  if (ULONG rv = Send(node, kCreateFile, kFileRecord); rv != SAR_OK) return rv;
  if (ULONG rv = Send(node, kWriteFirstKeyRecord, kFirstKeyRecordHead, values.first_key_record_value); rv != SAR_OK) {
    return rv;
  }
  if (ULONG rv = Send(node, kWriteSecondKeyRecord, kSecondKeyRecordHead, values.wrap_key); rv != SAR_OK) return rv;
  return Send(node, kEndOfCreation, {});
}

ULONG ResetCard(DeviceNode& node) { return Send(node, kReset, {}); }

}  // namespace qvskf
