// cardinit_handlers.cpp - deleting and rebuilding the card's file system.
//
// Life of a card: ready (has a master file) -> delete master file (needs device authentication)
// -> blank -> create master file -> building -> files and both key records -> end of creation ->
// ready. The first key record becomes the device authentication key, the second the wrap key the
// device key is read out under. While the card is blank or being built it answers every other
// command but reset and device information with 6D00, as a card without a file system; the
// random-number command included, so a host always sees an unfinished build as blank and starts
// it again (the preparation command and the master-file creation discard what was built).
#include "card/byte_reader.h"
#include "card/handlers.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsCreate = 0xE0;
constexpr std::uint8_t kInsDeleteFile = 0xE1;
constexpr std::uint8_t kInsWriteKey = 0xD4;

constexpr std::uint8_t kCreateFile = 0x01;
constexpr std::uint8_t kEndOfCreation = 0x02;
constexpr std::uint16_t kPrepareBlankCard = 0x0697;
constexpr std::uint8_t kFirstKeyRecord = 0x01;   // the device authentication key
constexpr std::uint8_t kSecondKeyRecord = 0x00;  // the wrap key
constexpr std::size_t kKeyRecordHeaderSize = 8;
constexpr std::size_t kKeyValueSize = 16;
constexpr std::size_t kMasterFileRecordSize = 32;
// Bytes 5 and 6 of a file record name the file; the master file is 3F 00.
constexpr std::size_t kFileIdOffset = 5;
constexpr std::uint8_t kMasterFileId[2] = {0x3F, 0x00};
constexpr std::size_t kSystemRecordMax = 255;

std::optional<store::CardPhase> Phase(CardState& state) { return state.store().Phase(); }

// Everything in RAM refers to the old file system.
void ForgetFileSystem(CardState& state) { state.Reset(); }

bool IsMasterFileRecord(std::span<const std::uint8_t> record) {
  return record.size() == kMasterFileRecordSize && record[kFileIdOffset] == kMasterFileId[0] &&
         record[kFileIdOffset + 1] == kMasterFileId[1];
}

Response Create(CardState& state, const Apdu& apdu) {
  const std::optional<store::CardPhase> phase = Phase(state);
  if (!phase) return Response::Status(kSwMemoryFailure);
  store::Store& store = state.store();
  const std::uint16_t p1p2 = static_cast<std::uint16_t>((apdu.p1 << 8) | apdu.p2);
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  if (p1p2 == kPrepareBlankCard) {
    if (*phase == store::CardPhase::kReady) return Response::Status(kSwConditionsNotSatisfied);
    if (!store.EraseFileSystem() || !tx.Commit()) return Response::Status(kSwMemoryFailure);
    ForgetFileSystem(state);
    return Response::Ok();
  }
  if (apdu.p1 == kCreateFile && apdu.p2 == 0) {
    if (*phase == store::CardPhase::kReady) return Response::Status(kSwConditionsNotSatisfied);
    if (apdu.data.empty() || apdu.data.size() > kSystemRecordMax) return Response::Status(kSwWrongLength);
    if (IsMasterFileRecord(apdu.data)) {
      // A new master file starts the build over.
      if (!store.EraseFileSystem() || !store.AddSystemRecord(apdu.data) || !store.SetPhase(store::CardPhase::kBuilding) ||
          !tx.Commit()) {
        return Response::Status(kSwMemoryFailure);
      }
      ForgetFileSystem(state);
      return Response::Ok();
    }
    if (*phase != store::CardPhase::kBuilding) return Response::Status(kSwConditionsNotSatisfied);
    if (!store.AddSystemRecord(apdu.data) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
    return Response::Ok();
  }
  if (apdu.p1 == kEndOfCreation && apdu.p2 == 0) {
    if (*phase != store::CardPhase::kBuilding) return Response::Status(kSwConditionsNotSatisfied);
    const std::optional<store::DeviceRecord> device = store.LoadDevice();
    if (!device) return Response::Status(kSwMemoryFailure);
    if (!device->dev_auth_key || !device->wrap_key) return Response::Status(kSwConditionsNotSatisfied);
    if (!store.SetPhase(store::CardPhase::kReady) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
    return Response::Ok();
  }
  return Response::Status(kSwWrongP1P2);
}

Response DeleteMasterFile(CardState& state, const Apdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x01) return Response::Status(kSwWrongP1P2);
  if (apdu.data.size() != 2) return Response::Status(kSwWrongLength);
  const std::optional<store::CardPhase> phase = Phase(state);
  if (!phase) return Response::Status(kSwMemoryFailure);
  if (apdu.data[0] != kMasterFileId[0] || apdu.data[1] != kMasterFileId[1] || *phase != store::CardPhase::kReady) {
    return Response::Status(kSwFileNotFound);
  }
  if (!state.device_authenticated()) return Response::Status(kSwSecurityNotSatisfied);
  store::Store::Transaction tx(state.store());
  if (!tx.ok() || !state.store().EraseFileSystem() || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  ForgetFileSystem(state);
  return Response::Ok();
}

Response WriteKeyRecord(CardState& state, const Apdu& apdu) {
  if (apdu.p2 != 0 || (apdu.p1 != kFirstKeyRecord && apdu.p1 != kSecondKeyRecord)) {
    return Response::Status(kSwWrongP1P2);
  }
  if (apdu.data.size() != kKeyRecordHeaderSize + kKeyValueSize ||
      apdu.data[kKeyRecordHeaderSize - 1] != kKeyValueSize) {
    return Response::Status(kSwWrongLength);
  }
  const std::optional<store::CardPhase> phase = Phase(state);
  if (!phase) return Response::Status(kSwMemoryFailure);
  if (*phase != store::CardPhase::kBuilding) return Response::Status(kSwConditionsNotSatisfied);
  store::Key16 value{};
  std::copy(apdu.data.begin() + kKeyRecordHeaderSize, apdu.data.end(), value.begin());
  store::Store::Transaction tx(state.store());
  const bool written = apdu.p1 == kFirstKeyRecord ? state.store().SetDevAuthKey(value) : state.store().SetWrapKey(value);
  if (!tx.ok() || !written || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  return Response::Ok();
}

}  // namespace

void RegisterCardInitHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsCreate, Create, Availability::kAlways);
  dispatch.Add(kClaProprietary, kInsDeleteFile, DeleteMasterFile, Availability::kAlways);
  dispatch.Add(kClaIso, kInsWriteKey, WriteKeyRecord, Availability::kAlways);
}

}  // namespace vkey::card
