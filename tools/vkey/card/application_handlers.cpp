// application_handlers.cpp - create, enumerate, delete, open and close applications.
//
// Creating and deleting an application needs device authentication. The application record the
// open command returns is: create-file rights (4 bytes), administrator and user retry maxima
// (1 byte each), two zero bytes, and the application ID (2 bytes), the card's number for the
// application, stable for its lifetime.
#include "card/block_cipher.h"
#include "card/byte_reader.h"
#include "card/handlers.h"
#include "card/object_rules.h"
#include "card/pin_rules.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

// Answers the application commands by checking the request, reading or changing the store, and
// turning the outcome into a status word. Creating and deleting run inside a store transaction,
// while opening and closing change only the open-application table in CardState. A host opens an
// application by name to learn its ID, and later commands find the open entry by that ID.
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsCreate = 0x20;
constexpr std::uint8_t kInsEnumerate = 0x22;
constexpr std::uint8_t kInsDelete = 0x24;
constexpr std::uint8_t kInsOpen = 0x26;
constexpr std::uint8_t kInsClose = 0x28;

constexpr std::size_t kCreateDataSize = 80;
constexpr std::size_t kPinFieldSize = 16;

// Takes 20 bytes off the reader, a 16-byte PIN field and a 4-byte retry count, and keeps the
// derived key instead of the characters. On false, pin is unwritten but the reader may have moved
// on, so the caller must give up, as Create does.
bool ReadPin(ByteReader& in, store::PinRecord& pin) {
  std::span<const std::uint8_t> field;
  std::uint32_t retries = 0;
  if (!in.Bytes(kPinFieldSize, field) || !in.U32(retries)) return false;
  const std::span<const std::uint8_t> characters = TrimAtZero(field);
  if (characters.empty() || characters.size() > kPinMaxLength) return false;
  // Tested before the cast to one byte, where 0x00000100 would narrow to 0. A count of 0 would
  // create a PIN with no tries left.
  if (retries == 0 || retries > kMaxRetryCount) return false;
  Block key{};
  if (!PinKey(characters, key)) return false;
  pin.key = key;
  pin.max_retries = static_cast<std::uint8_t>(retries);
  pin.remaining = pin.max_retries;
  pin.is_default = true;
  return true;
}

Response Create(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kCreateDataSize) return Response::Status(kSwWrongLength);
  if (!state.device_authenticated()) return Response::Status(kSwSecurityNotSatisfied);
  ByteReader in(apdu.data);
  std::span<const std::uint8_t> name_field;
  store::ApplicationRecord app;
  if (!in.Bytes(kApplicationNameMax, name_field)) return Response::Status(kSwWrongLength);
  const std::span<const std::uint8_t> name = TrimAtZero(name_field);
  if (name.empty()) return Response::Status(kSwWrongData);
  app.name.assign(name.begin(), name.end());
  // The reads run left to right and stop at the first failure, so this is also the field order in
  // the command: administrator PIN, user PIN, rights.
  if (!ReadPin(in, app.admin) || !ReadPin(in, app.user) || !in.U32(app.create_rights) ||
      !IsValidRights(app.create_rights)) {
    return Response::Status(kSwWrongData);
  }
  store::Store& store = state.store();
  // Opened before the duplicate check and the count, so that both belong to the same transaction
  // as the insert they guard.
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  if (store.FindApplicationByName(name)) return Response::Status(kSwApplicationExists);
  const std::optional<std::vector<store::Bytes>> existing = store.ListApplications();
  if (!existing) return Response::Status(kSwMemoryFailure);
  if (existing->size() >= kMaxApplications) return Response::Status(kSwNotEnoughMemory);
  if (!store.InsertApplication(app) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

Response Enumerate(CardState& state, const Apdu&) {
  const std::optional<std::vector<store::Bytes>> names = state.store().ListApplications();
  if (!names) return Response::Status(kSwMemoryFailure);
  return Response::Ok(NameList(*names));
}

// Delete and open send the bare name as the whole command data, without the zero padding that
// Create trims off its fixed field.
bool ValidName(std::span<const std::uint8_t> name) { return !name.empty() && name.size() <= kApplicationNameMax; }

Response Delete(CardState& state, const Apdu& apdu) {
  if (!ValidName(apdu.data)) return Response::Status(kSwWrongLength);
  if (!state.device_authenticated()) return Response::Status(kSwSecurityNotSatisfied);
  store::Store& store = state.store();
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  const std::optional<store::ApplicationRecord> app = store.FindApplicationByName(apdu.data);
  // An empty result means either no such application or a store error; failed() tells them apart.
  if (!app) return Response::Status(store.failed() ? kSwMemoryFailure : kSwApplicationNotFound);
  if (!store.DeleteApplication(app->id) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  // Done after the commit, so a failed delete leaves the application open as it was. If it was not
  // open, nothing happens.
  state.CloseApplication(app->id);
  return Response::Ok();
}

Response Open(CardState& state, const Apdu& apdu) {
  if (!ValidName(apdu.data)) return Response::Status(kSwWrongLength);
  const std::optional<store::ApplicationRecord> app = state.store().FindApplicationByName(apdu.data);
  if (!app) return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwApplicationNotFound);
  // Comes after the lookup, so an unknown name adds no entry.
  state.OpenApplicationById(app->id);  // an application opened again keeps its security state
  // Ten bytes in all: with maxima 6 and 3 and ID 2, the last six are 06 03 00 00 00 02.
  std::vector<std::uint8_t> record;
  PutU32(record, app->create_rights);
  record.push_back(app->admin.max_retries);
  record.push_back(app->user.max_retries);
  record.push_back(0);
  record.push_back(0);
  PutU16(record, app->id);
  return Response::Ok(std::move(record));
}

Response Close(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kAppIdSize) return Response::Status(kSwWrongLength);
  const std::uint16_t app_id = ReadId(apdu.data.data());
  // CloseApplication says nothing about an unknown ID, so a second close is caught here.
  if (state.FindOpenApplication(app_id) == nullptr) return Response::Status(kSwReferencedDataNotFound);
  state.CloseApplication(app_id);  // its PINs' security state and its open containers go with it
  return Response::Ok();
}

}  // namespace

void RegisterApplicationHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsCreate, Create);
  dispatch.Add(kClaProprietary, kInsEnumerate, Enumerate);
  dispatch.Add(kClaProprietary, kInsDelete, Delete);
  dispatch.Add(kClaProprietary, kInsOpen, Open);
  dispatch.Add(kClaProprietary, kInsClose, Close);
}

}  // namespace vkey::card
