// file_handlers.cpp - create, delete, enumerate, describe, read and write files.
//
// Files live in an open application. Creating and deleting a file needs the application's
// create-file rights; reading and writing need the file's read or write rights; enumerating and
// describing need nothing. A refused access is 6982.
#include "card/byte_reader.h"
#include "card/device_info.h"
#include "card/handlers.h"
#include "card/object_rules.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsCreate = 0x30;
constexpr std::uint8_t kInsDelete = 0x32;
constexpr std::uint8_t kInsEnumerate = 0x34;
constexpr std::uint8_t kInsGetInfo = 0x36;
constexpr std::uint8_t kInsRead = 0x38;
constexpr std::uint8_t kInsWrite = 0x3A;

// The three 4-byte numbers (size, read rights, write rights) take 12 of these bytes, which leaves
// 32 for the name field.
constexpr std::size_t kCreateDataSize = 44;

bool ValidName(std::span<const std::uint8_t> name) { return !name.empty() && name.size() <= kFileNameMax; }

// The open application the command names, with its stored record.
struct Scope {
  OpenApplication* open = nullptr;
  store::ApplicationRecord record;
};

// An empty result means success; a value is the status word to answer with. The open table is
// asked before the store, so an application that exists but is not open gets the same answer as an
// unknown one. An empty lookup has two meanings, and failed() tells a store error from a missing
// record.
std::optional<std::uint16_t> ResolveScope(CardState& state, std::uint16_t app_id, Scope& scope) {
  scope.open = state.FindOpenApplication(app_id);
  if (scope.open == nullptr) return kSwReferencedDataNotFound;
  const std::optional<store::ApplicationRecord> record = state.store().FindApplication(app_id);
  if (!record) return state.store().failed() ? kSwMemoryFailure : kSwReferencedDataNotFound;
  scope.record = *record;
  return std::nullopt;
}

// P1 is the high byte: P1 01 and P2 02 name application 0x0102. Read and Write carry the ID in
// their data instead.
std::uint16_t HeaderAppId(const Apdu& apdu) { return static_cast<std::uint16_t>((apdu.p1 << 8) | apdu.p2); }

Response Create(CardState& state, const Apdu& apdu) {
  Scope scope;
  if (const auto refused = ResolveScope(state, HeaderAppId(apdu), scope)) return Response::Status(*refused);
  // The exact size is required here, so there is no check for left-over bytes after the fields are
  // read.
  if (apdu.data.size() != kCreateDataSize) return Response::Status(kSwWrongLength);
  ByteReader in(apdu.data);
  std::span<const std::uint8_t> name_field;
  store::FileRecord file;
  if (!in.Bytes(kFileNameMax, name_field) || !in.U32(file.size) || !in.U32(file.read_rights) ||
      !in.U32(file.write_rights)) {
    return Response::Status(kSwWrongLength);
  }
  // The name sits in a field of fixed width; only the part before the first zero counts, and a
  // field that starts with a zero gives an empty name, refused below.
  const std::span<const std::uint8_t> name = TrimAtZero(name_field);
  if (name.empty() || file.size == 0 || file.size > kFileSizeMax || !IsValidRights(file.read_rights) ||
      !IsValidRights(file.write_rights)) {
    return Response::Status(kSwWrongData);
  }
  // The rights are checked after the data, so malformed values are reported as wrong data even to
  // a caller without create rights.
  if (!Granted(scope.record.create_rights, *scope.open)) return Response::Status(kSwSecurityNotSatisfied);
  file.app_id = scope.record.id;
  file.name.assign(name.begin(), name.end());
  store::Store& store = state.store();
  // The search for the name, the space sum and the insert share one transaction, so the checks
  // belong to the same unit as the change they allow.
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  if (store.FindFile(file.app_id, name)) return Response::Status(kSwFileExists);
  const std::optional<std::uint32_t> used = store.UsedSpace();
  if (!used) return Response::Status(kSwMemoryFailure);
  // A file that exactly fills the remaining space is still accepted.
  if (*used + file.size > kTotalSpace) return Response::Status(kSwNotEnoughMemory);
  if (!store.InsertFile(file) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

Response Delete(CardState& state, const Apdu& apdu) {
  Scope scope;
  if (const auto refused = ResolveScope(state, HeaderAppId(apdu), scope)) return Response::Status(*refused);
  // The whole command data is the name, with no length before it and no trimming of zeros, unlike
  // the padded field that Create reads.
  if (!ValidName(apdu.data)) return Response::Status(kSwWrongLength);
  store::Store& store = state.store();
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  // Looking first separates a missing file from a failed deletion. It also comes before the rights
  // check, so a missing name is reported as such to a caller without rights.
  if (!store.FindFile(scope.record.id, apdu.data)) {
    return Response::Status(store.failed() ? kSwMemoryFailure : kSwFileNotFound);
  }
  // Deletion is governed by the application's create rights; the file's own read and write rights
  // play no part.
  if (!Granted(scope.record.create_rights, *scope.open)) return Response::Status(kSwSecurityNotSatisfied);
  if (!store.DeleteFile(scope.record.id, apdu.data) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

Response Enumerate(CardState& state, const Apdu& apdu) {
  Scope scope;
  if (const auto refused = ResolveScope(state, HeaderAppId(apdu), scope)) return Response::Status(*refused);
  // An application without files gives an empty list, which is answered as success; only a missing
  // list means the store failed.
  const std::optional<std::vector<store::Bytes>> names = state.store().ListFiles(scope.record.id);
  if (!names) return Response::Status(kSwMemoryFailure);
  return Response::Ok(NameList(*names));
}

Response GetInfo(CardState& state, const Apdu& apdu) {
  Scope scope;
  if (const auto refused = ResolveScope(state, HeaderAppId(apdu), scope)) return Response::Status(*refused);
  if (!ValidName(apdu.data)) return Response::Status(kSwWrongLength);
  const std::optional<store::FileRecord> file = state.store().FindFile(scope.record.id, apdu.data);
  if (!file) return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwFileNotFound);
  std::vector<std::uint8_t> out;
  // Size, read rights and write rights follow in the order in which Create takes them.
  PutU32(out, file->size);
  PutU32(out, file->read_rights);
  PutU32(out, file->write_rights);
  return Response::Ok(std::move(out));
}

// The name that read and write carry after their offset: a 16-bit length, then the name.
bool ReadName(ByteReader& in, std::span<const std::uint8_t>& name) {
  std::uint16_t length = 0;
  // The order matters: the length must be read before Bytes uses it. An empty or overlong name
  // fails here too, so Read and Write answer it with the wrong-length status, as they do data that
  // ends early.
  return in.U16(length) && in.Bytes(length, name) && ValidName(name);
}

// The refusals come in a fixed order: malformed data, application, file, read rights, range. The
// range is checked after the rights, so a caller without read rights learns nothing here about the
// file's size.
Response Read(CardState& state, const Apdu& apdu) {
  ByteReader in(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t offset = 0;
  std::uint16_t size = 0;
  std::span<const std::uint8_t> name;
  if (!in.U16(app_id) || !in.U16(offset) || !in.U16(size) || !ReadName(in, name) || in.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  Scope scope;
  if (const auto refused = ResolveScope(state, app_id, scope)) return Response::Status(*refused);
  const std::optional<store::FileRecord> file = state.store().FindFile(app_id, name);
  if (!file) return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwFileNotFound);
  if (!Granted(file->read_rights, *scope.open)) return Response::Status(kSwSecurityNotSatisfied);
  // The sum is formed in 32 bits: offset 65535 and size 2 give 65537, not a wrapped 1. A range
  // that ends exactly at the file's size passes.
  if (std::uint32_t{offset} + size > file->size) return Response::Status(kSwWrongOffset);
  const std::optional<store::Bytes> content = state.store().ReadFile(app_id, name);
  // Content shorter than the recorded size counts as a store failure. The iterators below rely on
  // this check to stay inside the content.
  if (!content || content->size() < std::size_t{offset} + size) return Response::Status(kSwMemoryFailure);
  return Response::Ok(store::Bytes(content->begin() + offset, content->begin() + offset + size));
}

// A write replaces part of the file by reading the whole content, changing the range in memory and
// storing the whole again. In the data the length follows the name, next to the bytes it counts,
// whereas Read has its size before the name.
Response Write(CardState& state, const Apdu& apdu) {
  ByteReader in(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  std::span<const std::uint8_t> name;
  std::span<const std::uint8_t> bytes;
  if (!in.U16(app_id) || !in.U16(offset) || !ReadName(in, name) || !in.U16(length) || !in.Bytes(length, bytes) ||
      in.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  Scope scope;
  if (const auto refused = ResolveScope(state, app_id, scope)) return Response::Status(*refused);
  store::Store& store = state.store();
  // The transaction opens before the record and the content are read, so the old content and the
  // new one written from it belong to one unit.
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  const std::optional<store::FileRecord> file = store.FindFile(app_id, name);
  if (!file) return Response::Status(store.failed() ? kSwMemoryFailure : kSwFileNotFound);
  if (!Granted(file->write_rights, *scope.open)) return Response::Status(kSwSecurityNotSatisfied);
  // Writing never extends a file: the size given to Create is the limit.
  if (std::uint32_t{offset} + length > file->size) return Response::Status(kSwWrongOffset);
  std::optional<store::Bytes> content = store.ReadFile(app_id, name);
  if (!content || content->size() < std::size_t{offset} + length) return Response::Status(kSwMemoryFailure);
  // With offset 10 and length 4 only bytes 10 to 13 change. The size check above guarantees room
  // for the copy.
  std::copy(bytes.begin(), bytes.end(), content->begin() + offset);
  // Success is answered only after the commit.
  if (!store.WriteFileContent(app_id, name, *content) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

}  // namespace

void RegisterFileHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsCreate, Create);
  dispatch.Add(kClaProprietary, kInsDelete, Delete);
  dispatch.Add(kClaProprietary, kInsEnumerate, Enumerate);
  dispatch.Add(kClaProprietary, kInsGetInfo, GetInfo);
  dispatch.Add(kClaProprietary, kInsRead, Read);
  dispatch.Add(kClaProprietary, kInsWrite, Write);
}

}  // namespace vkey::card
