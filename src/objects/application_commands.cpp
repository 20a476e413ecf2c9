/*
 * Turns the application operations into card commands and the card's status words into SAR codes.
 * A function takes a CommandBuffer, fills it through a FrameWriter and sends it with the node's
 * Exchange, or hands it to ExchangeNameList for a list of names. Only the status words listed for
 * a command are translated; other results go back to the caller as they came. Handle slots are
 * left alone here, so the exports update them after a command succeeds.
 */
#include "objects/application_commands.h"

#include "device/command_buffer.h"
#include "device/frame.h"
#include "objects/name_list.h"
#include "objects/object_limits.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsCreateApplication = 0x20;
constexpr std::uint8_t kInsEnumApplications = 0x22;
constexpr std::uint8_t kInsDeleteApplication = 0x24;
constexpr std::uint8_t kInsOpenApplication = 0x26;
constexpr std::uint8_t kInsCloseApplication = 0x28;

// The card's fixed trailer of the create-application data; its meaning is the card's own.
constexpr std::array<std::uint8_t, 4> kCreateApplicationTrailer = {0x04, 0x02, 0x00, 0x20};

// The same condition has a different status word per command: an absent application is 6A8B on
// open but 6A88 on close, so the constants are not interchangeable.
constexpr ULONG kSwNoRoom = 0x6A84;
constexpr ULONG kSwApplicationExists = 0x6A89;
constexpr ULONG kSwOpenNotFound = 0x6A8B;
constexpr ULONG kSwCloseNotFound = 0x6A88;

// A PIN in its 16-byte field: the characters as a secret (zeros in the log), then zero padding.
void WritePinField(FrameWriter& frame, std::string_view pin) {
  // The PIN must not be longer than the field, or the unsigned subtraction wraps to a huge count.
  // A 6-character PIN is followed by 10 zeros.
  frame.Secret(AsBytes(pin)).Zeros(kPinFieldSize - pin.size());
}

}  // namespace

// The name must already be bounded, since its padding is an unsigned subtraction too. The data is
// fixed in size: 32 for the name, two times 16 + 4 for PIN and retry count, 4 for the rights and 4
// for the trailer, 80 bytes in all.
ULONG CreateApplicationCommand(DeviceNode& node, const NewApplication& app) {
  CommandBuffer buffer;  // wiped on release: it carried the PINs
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsCreateApplication, 0x00, 0x00);
  frame.BeginData().Bytes(AsBytes(app.name)).Zeros(kMaxApplicationNameLength - app.name.size());
  WritePinField(frame, app.admin_pin);
  frame.U32(app.admin_retry_count);
  WritePinField(frame, app.user_pin);
  frame.U32(app.user_retry_count).U32(app.create_file_rights).Bytes(kCreateApplicationTrailer).EndData();
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwNoRoom) return SAR_NO_ROOM;
  if (rv == kSwApplicationExists) return SAR_APPLICATION_EXISTS;
  return rv;
}

ULONG EnumApplicationsCommand(DeviceNode& node, char* buffer, ULONG* size) {
  CommandBuffer command;
  if (!command) return SAR_MEMORYERR;
  FrameWriter frame(command, kClaProprietary, kInsEnumApplications, 0x00, 0x00);
  frame.EmptyLe();
  return ExchangeNameList(node, frame, buffer, size);
}

// No status word is translated here, so a refusal by the card reaches the caller as the raw code.
ULONG DeleteApplicationCommand(DeviceNode& node, std::string_view name) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDeleteApplication, 0x00, 0x00);
  frame.Data(AsBytes(name));
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG OpenApplicationCommand(DeviceNode& node, std::string_view name, ApplicationRecord& record) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsOpenApplication, 0x00, 0x00);
  frame.Data(AsBytes(name)).Le(static_cast<std::uint16_t>(kApplicationRecordSize));
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwOpenNotFound) return SAR_APPLICATION_NOT_EXISTS;
  if (rv != SAR_OK) return rv;
  // The record is the first ten bytes; an answer too short to hold it is malformed.
  ApplicationRecord received{};
  ResponseReader in(answer.data);
  if (!in.Bytes(received.data(), received.size())) return TRANSPORT_ERR_LENGTH;
  record = received;
  return SAR_OK;
}

// Reads kApplicationIdSize bytes from the pointer without a length to check against, so the caller
// must supply a full id.
ULONG CloseApplicationCommand(DeviceNode& node, const std::uint8_t* application_id) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsCloseApplication, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).EndData();
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwCloseNotFound) return SAR_APPLICATION_NOT_EXISTS;
  return rv;
}

}  // namespace qvskf
