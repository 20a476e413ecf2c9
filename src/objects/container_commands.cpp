/*
 * Builds the container and certificate commands and unpacks their answers. The data of each
 * command starts with the id of the application, followed by a container's name or by the id that
 * OpenContainerCommand returned. Certificates travel by container id, so the container has to be
 * opened first. Answers are parsed in full before an output is written, which leaves the caller's
 * variables as they were when an answer is too short.
 */
#include "objects/container_commands.h"

#include <cstring>

#include "device/command_buffer.h"
#include "device/frame.h"
#include "objects/name_list.h"
#include "objects/object_limits.h"

namespace qvskf {

namespace {

constexpr std::uint8_t kInsCreateContainer = 0x40;
constexpr std::uint8_t kInsOpenContainer = 0x42;
constexpr std::uint8_t kInsCloseContainer = 0x44;
constexpr std::uint8_t kInsEnumContainers = 0x46;
constexpr std::uint8_t kInsDeleteContainer = 0x48;
constexpr std::uint8_t kInsGetContainerType = 0x4A;
constexpr std::uint8_t kInsImportCertificate = 0x4C;
constexpr std::uint8_t kInsExportCertificate = 0x4E;

constexpr std::uint16_t kContainerIdAnswerLength = 2;
constexpr std::uint16_t kContainerTypeRecordLength = 11;
constexpr std::uint16_t kAnyLength = 0;  // Le 00 00: the card sends what it has

// Translated only where they are expected, the first on create and the second on open. Delete,
// close and the other commands return the card's code unchanged.
constexpr ULONG kSwContainerExists = 0x6E02;
constexpr ULONG kSwContainerNotFound = 0x6A91;

}  // namespace

// The name goes last, without a terminator or padding, so its length follows from the length of
// the data. The id in the answer is not read here; a caller that needs it goes on to
// OpenContainerCommand.
ULONG CreateContainerCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsCreateContainer, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(AsBytes(name)).EndData().Le(
      kContainerIdAnswerLength);
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwContainerExists) return SAR_CONTAINER_EXISTS;
  return rv;
}

ULONG OpenContainerCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                           ContainerId& id) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsOpenContainer, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(AsBytes(name)).EndData().Le(
      kContainerIdAnswerLength);
  Response answer;
  const ULONG rv = node.Exchange(frame, answer);
  if (rv == kSwContainerNotFound) return SAR_CONTAINER_NOT_EXISTS;
  if (rv != SAR_OK) return rv;
  // Reading into a local keeps id unchanged when fewer bytes arrive than an id needs.
  ContainerId received{};
  ResponseReader in(answer.data);
  if (!in.Bytes(received.data(), received.size())) return TRANSPORT_ERR_LENGTH;
  id = received;
  return SAR_OK;
}

// Both pointers come without a length: the first must cover kApplicationIdSize bytes and the
// second kContainerIdSize.
ULONG CloseContainerCommand(DeviceNode& node, const std::uint8_t* application_id, const std::uint8_t* container_id) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsCloseContainer, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(container_id, kContainerIdSize).EndData();
  Response answer;
  return node.Exchange(frame, answer);
}

// Builds the request only; ExchangeNameList sends it and fills buffer and size, as it does for the
// list of applications.
ULONG EnumContainersCommand(DeviceNode& node, const std::uint8_t* application_id, char* buffer, ULONG* size) {
  CommandBuffer command;
  if (!command) return SAR_MEMORYERR;
  FrameWriter frame(command, kClaProprietary, kInsEnumContainers, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).EndData();
  return ExchangeNameList(node, frame, buffer, size);
}

// Addresses the container by name, so it need not be open and no container id is required. Slots
// that refer to it are not touched here.
ULONG DeleteContainerCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsDeleteContainer, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(AsBytes(name)).EndData();
  Response answer;
  return node.Exchange(frame, answer);
}

// The requested length is the sum of the fields read below: 1 + 4 + 4 + 1 + 1 = 11 bytes. A change
// to the record has to change both.
ULONG GetContainerTypeCommand(DeviceNode& node, const std::uint8_t* application_id, std::string_view name,
                              ContainerTypeRecord& record) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsGetContainerType, 0x00, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(AsBytes(name)).EndData().Le(
      kContainerTypeRecordLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  ContainerTypeRecord received{};
  ResponseReader in(answer.data);
  // The reads follow the order of the fields in the answer, and && stops at the first one that
  // does not fit. A partly filled record stays in the local and is dropped.
  if (!(in.U8(received.type) && in.U32(received.first) && in.U32(received.second) && in.U8(received.third) &&
        in.U8(received.fourth))) {
    return TRANSPORT_ERR_LENGTH;
  }
  record = received;
  return SAR_OK;
}

// The certificate's own length is sent ahead of its bytes, so the card receives it apart from the
// frame's data length. The size is narrowed to 32 bits; SKF_ImportCertificate has already limited
// it to kMaxCertificateLength.
ULONG ImportCertificateCommand(DeviceNode& node, const std::uint8_t* application_id,
                               const std::uint8_t* container_id, std::uint8_t sign_flag,
                               std::span<const std::uint8_t> certificate) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  FrameWriter frame(buffer, kClaProprietary, kInsImportCertificate, 0x00, 0x00);
  frame.BeginData()
      .Bytes(application_id, kApplicationIdSize)
      .Bytes(container_id, kContainerIdSize)
      .U8(sign_flag)
      .U32(static_cast<std::uint32_t>(certificate.size()))
      .Bytes(certificate)
      .EndData();
  Response answer;
  return node.Exchange(frame, answer);
}

// With a null out this is a size query that only sets *length. With a buffer, *length is its
// capacity on entry. The card command is the same in both cases, so a query followed by a fetch
// transfers the certificate twice.
ULONG ExportCertificateCommand(DeviceNode& node, const std::uint8_t* application_id,
                               const std::uint8_t* container_id, std::uint8_t sign_flag, std::uint8_t* out,
                               ULONG* length) {
  CommandBuffer buffer;
  if (!buffer) return SAR_MEMORYERR;
  // The sign flag selects the certificate as P1.
  FrameWriter frame(buffer, kClaProprietary, kInsExportCertificate, sign_flag, 0x00);
  frame.BeginData().Bytes(application_id, kApplicationIdSize).Bytes(container_id, kContainerIdSize).EndData().Le(
      kAnyLength);
  Response answer;
  if (ULONG rv = node.Exchange(frame, answer); rv != SAR_OK) return rv;
  // The card sends the whole certificate behind its own length, also for a size query; a length
  // that runs past what arrived is a malformed answer, and nothing of it is handed over.
  ResponseReader in(answer.data);
  std::uint32_t certificate_length = 0;
  std::span<const std::uint8_t> certificate;
  // The length has to be read before View can use it, and && guarantees that order. A stated
  // length of 500 with 300 bytes behind it fails here, before *length or out is touched.
  if (!(in.U32(certificate_length) && in.View(certificate_length, certificate))) return TRANSPORT_ERR_LENGTH;
  // With a capacity of 400 and a certificate of 500 bytes this returns with *length still 400 and
  // nothing copied; the needed size comes from a call with a null out.
  if (out != nullptr && *length < certificate_length) return SAR_BUFFER_TOO_SMALL;
  *length = certificate_length;
  // A certificate of length zero skips the copy, since an empty span may hold a null pointer,
  // which memcpy does not accept.
  if (out != nullptr && !certificate.empty()) std::memcpy(out, certificate.data(), certificate.size());
  return SAR_OK;
}

}  // namespace qvskf
