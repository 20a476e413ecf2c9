/*
 * Builds the card commands for files and turns their answers into result codes. Each function
 * writes one frame into its own CommandBuffer, sends it through the node's Exchange and, where
 * data comes back, checks it before touching the caller's output. Create, delete, enumerate and
 * get information carry the application ID in P1 P2, while read and write put it at the start of
 * the data. Name and length limits are not checked here, so callers must enforce them first.
 */
#include "objects/file_commands.h"

#include <cstring>

#include "device/command_buffer.h"
#include "device/frame.h"
#include "objects/name_list.h"
#include "objects/object_limits.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsCreateFile = 0x30;
constexpr std::uint8_t kInsDeleteFile = 0x32;
constexpr std::uint8_t kInsEnumFiles = 0x34;
constexpr std::uint8_t kInsGetFileInfo = 0x36;
constexpr std::uint8_t kInsReadFile = 0x38;
constexpr std::uint8_t kInsWriteFile = 0x3A;

// Three 32-bit values of 4 bytes each, requested as the expected answer length.
constexpr std::uint16_t kFileInfoLength = 12;  // size, read rights, write rights
constexpr ULONG kSwFileExists = 0x6A92;

}  // namespace

// The data field is 44 bytes whatever the name: CERT gives 4 name bytes, 28 zeros and three 4-byte
// values. A name above 32 characters would make the unsigned subtraction wrap, so the caller has
// to refuse it beforehand.
ULONG CreateFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name, ULONG size,
                        ULONG read_rights, ULONG write_rights) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  // The commands on a named file of the application carry its ID as P1 P2.
  FrameWriter frame(buffer, kClaProprietary, kInsCreateFile, application_id[0], application_id[1]);
  frame.BeginData()
      .Bytes(AsBytes(name))
      .Zeros(kMaxFileNameLength - name.size())
      .U32(size)
      .U32(read_rights)
      .U32(write_rights)
      .EndData();
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwFileExists) return SAR_FILE_ALREADY_EXIST;
  return rv;
}

ULONG DeleteFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDeleteFile, application_id[0], application_id[1]);
  // Unlike in the create command, the name travels at its own length, without padding.
  frame.Data(AsBytes(name));
  Response answer;
  return node.Exchange(frame, answer);
}

ULONG EnumFilesCommand(DeviceNode& node, const std::uint8_t* application_id, char* buffer, ULONG* size) {
  CommandBuffer command;
  if (!command) return SAR_MEMORYERR;
  FrameWriter frame(command, kClaProprietary, kInsEnumFiles, application_id[0], application_id[1]);
  // The list's length is not known beforehand, so no specific length is requested;
  // ExchangeNameList handles the answer and the size query.
  frame.EmptyLe();
  return ExchangeNameList(node, frame, buffer, size);
}

ULONG GetFileInfoCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                         FileInfo& info) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGetFileInfo, application_id[0], application_id[1]);
  frame.Data(AsBytes(name)).Le(kFileInfoLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  // The fields are read into a local, so an answer too short for all three gives
  // TRANSPORT_ERR_LENGTH and leaves `info` untouched.
  FileInfo received{};
  ResponseReader in(answer.data);
  if (!(in.U32(received.size) && in.U32(received.read_rights) && in.U32(received.write_rights))) {
    return TRANSPORT_ERR_LENGTH;
  }
  info = received;
  return SAR_OK;
}

ULONG ReadFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                      std::uint16_t offset, std::uint16_t size, std::uint8_t* out, ULONG* out_length) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsReadFile, 0x00, 0x00);
  // The name has no fixed field here, so its length goes ahead of it. For CERT the data is 2 + 2 +
  // 2 + 2 + 4 = 12 bytes.
  frame.BeginData()
      .Bytes(application_id, kApplicationIdSize)
      .U16(offset)
      .U16(size)
      .U16(static_cast<std::uint16_t>(name.size()))
      .Bytes(AsBytes(name))
      .EndData()
      .Le(size);
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  // A refusal by the card reports zero bytes read; other exchange errors return below with
  // *out_length unchanged.
  if (IsCardRefusal(rv, answer)) {
    *out_length = 0;
    return rv;
  }
  if (rv != SAR_OK) return rv;
  // The caller's capacity decides; nothing beyond what the card sent is copied.
  const std::size_t length = answer.data.size();
  if (*out_length < length) return SAR_BUFFER_TOO_SMALL;
  // An empty answer may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(out, answer.data.data(), length);
  *out_length = static_cast<ULONG>(length);
  return SAR_OK;
}

ULONG WriteFileCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                       std::uint16_t offset, std::span<const std::uint8_t> data) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsWriteFile, 0x00, 0x00);
  // Name and data each follow their own 16-bit length. The casts keep the low 16 bits only, so the
  // caller must hold data to 0xFFFF bytes.
  frame.BeginData()
      .Bytes(application_id, kApplicationIdSize)
      .U16(offset)
      .U16(static_cast<std::uint16_t>(name.size()))
      .Bytes(AsBytes(name))
      .U16(static_cast<std::uint16_t>(data.size()))
      .Bytes(data)
      .EndData();
  Response answer;
  return node.Exchange(frame, answer);
}

}  // namespace qvskf
