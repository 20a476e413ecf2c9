// container_handlers.cpp - containers and their certificates.
//
// Creating and deleting a container and importing a certificate need the user PIN of the open
// application; enumerating, opening, closing, the container type and exporting a certificate need
// nothing. The container ID is the card's number for a container, stable for its lifetime.
// The container type record is: type (0 empty, 2 SM2), the signing and the exchange key's size in
// bits (4 bytes each, 0 when absent), and whether a signing and an exchange certificate are present
// (1 byte each).
#include "card/byte_reader.h"
#include "card/device_info.h"
#include "card/handlers.h"
#include "card/object_rules.h"
#include "card/status_words.h"

namespace vkey::card {
namespace {

// Answers the container commands, which work inside an application that the host has opened.
// Commands that carry a name look the container up in the store; those that carry a container ID
// get it from an earlier create or open. Opening records the ID in the application's entry in
// CardState, and certificate import and export are refused until it is there. Changes to the store
// run in a transaction, and the RAM entry is adjusted once the store has answered.
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsCreate = 0x40;
constexpr std::uint8_t kInsOpen = 0x42;
constexpr std::uint8_t kInsClose = 0x44;
constexpr std::uint8_t kInsEnumerate = 0x46;
constexpr std::uint8_t kInsDelete = 0x48;
constexpr std::uint8_t kInsGetType = 0x4A;
constexpr std::uint8_t kInsImportCertificate = 0x4C;
constexpr std::uint8_t kInsExportCertificate = 0x4E;

constexpr std::uint8_t kContainerTypeEmpty = 0;
constexpr std::uint8_t kContainerTypeSm2 = 2;
constexpr std::uint32_t kSm2KeyBits = 256;

// Application ID and a container name: the data of create, open, delete and get type.
struct NamedContainer {
  std::uint16_t app_id = 0;
  std::span<const std::uint8_t> name;
};

// Returns the refusing status word, or nullopt when the data is good, so callers treat a value as
// failure. The name is whatever follows the ID, without a length or padding; data holding just the
// ID passes the length test and is refused as wrong data. out.name points into the command frame
// and is not a copy.
std::optional<std::uint16_t> ReadNamed(const Apdu& apdu, NamedContainer& out) {
  if (apdu.data.size() < kAppIdSize) return kSwWrongLength;
  out.app_id = ReadId(apdu.data.data());
  out.name = apdu.data.subspan(kAppIdSize);
  if (out.name.empty() || out.name.size() > kContainerNameMax) return kSwWrongData;
  return std::nullopt;
}

Response Create(CardState& state, const Apdu& apdu) {
  NamedContainer named;
  if (const auto refused = ReadNamed(apdu, named)) return Response::Status(*refused);
  OpenApplication* app = state.FindOpenApplication(named.app_id);
  if (app == nullptr) return Response::Status(kSwReferencedDataNotFound);
  // Tested here and not through CheckContainerAccess, which needs the ID of an open container, and
  // the new one has none yet.
  if (!app->user_verified) return Response::Status(kSwSecurityNotSatisfied);
  store::Store& store = state.store();
  store::Store::Transaction tx(store);
  // The duplicate check, the count and the insert share this transaction, so the checks and the
  // change they allow belong together.
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  if (store.FindContainer(named.app_id, named.name)) return Response::Status(kSwContainerExists);
  const std::optional<std::vector<store::Bytes>> existing = store.ListContainers(named.app_id);
  if (!existing) return Response::Status(kSwMemoryFailure);
  // The count is taken before the insert, so an application already at the limit is refused and
  // one below it can still reach it.
  if (existing->size() >= kMaxContainersPerApplication) return Response::Status(kSwNotEnoughMemory);
  const std::optional<std::uint16_t> id = store.InsertContainer(named.app_id, named.name);
  if (!id || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  // The answer carries the new ID, but the container is not opened: its ID is not put in
  // open_containers, so a certificate import needs an open command first.
  std::vector<std::uint8_t> out;
  PutU16(out, *id);
  return Response::Ok(std::move(out));
}

Response Open(CardState& state, const Apdu& apdu) {
  NamedContainer named;
  if (const auto refused = ReadNamed(apdu, named)) return Response::Status(*refused);
  OpenApplication* app = state.FindOpenApplication(named.app_id);
  if (app == nullptr) return Response::Status(kSwReferencedDataNotFound);
  const std::optional<store::ContainerRecord> container = state.store().FindContainer(named.app_id, named.name);
  // No record can mean an unknown name or a store error, and failed() decides which one is
  // reported.
  if (!container) return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwContainerNotFound);
  // A set, so opening the same container twice leaves one entry and a single close removes it.
  app->open_containers.insert(container->id);
  std::vector<std::uint8_t> out;
  PutU16(out, container->id);
  return Response::Ok(std::move(out));
}

// Closing a container that is not open is not an error; one that does not exist in the
// application is.
Response Close(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kAppIdSize + kContainerIdSize) return Response::Status(kSwWrongLength);
  const std::uint16_t app_id = ReadId(apdu.data.data());
  const std::uint16_t container_id = ReadId(apdu.data.data() + kAppIdSize);
  const std::optional<store::ContainerRecord> container = state.store().FindContainerById(container_id);
  // The lookup by ID is not limited to one application, so the owner is compared here; a container
  // of another application is answered as not found.
  if (!container || container->app_id != app_id) {
    return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwReferencedDataNotFound);
  }
  // If the application is not open there is nothing to erase, and the command still succeeds.
  if (OpenApplication* app = state.FindOpenApplication(app_id)) app->open_containers.erase(container_id);
  return Response::Ok();
}

Response Enumerate(CardState& state, const Apdu& apdu) {
  if (apdu.data.size() != kAppIdSize) return Response::Status(kSwWrongLength);
  const std::uint16_t app_id = ReadId(apdu.data.data());
  // Names are listed only for an open application, though no PIN is asked for. An application
  // without containers is not an error.
  if (state.FindOpenApplication(app_id) == nullptr) return Response::Status(kSwReferencedDataNotFound);
  const std::optional<std::vector<store::Bytes>> names = state.store().ListContainers(app_id);
  if (!names) return Response::Status(kSwMemoryFailure);
  return Response::Ok(NameList(*names));
}

Response Delete(CardState& state, const Apdu& apdu) {
  NamedContainer named;
  if (const auto refused = ReadNamed(apdu, named)) return Response::Status(*refused);
  OpenApplication* app = state.FindOpenApplication(named.app_id);
  if (app == nullptr) return Response::Status(kSwReferencedDataNotFound);
  // The user PIN is checked before the lookup, so without it the answer is the same whether or not
  // the container exists.
  if (!app->user_verified) return Response::Status(kSwSecurityNotSatisfied);
  store::Store& store = state.store();
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  const std::optional<store::ContainerRecord> container = store.FindContainer(named.app_id, named.name);
  if (!container) return Response::Status(store.failed() ? kSwMemoryFailure : kSwContainerNotFound);
  if (!store.DeleteContainer(container->id) || !tx.Commit()) return Response::Status(kSwMemoryFailure);
  // Must follow the commit: a failed delete keeps the container open, while an ID left behind
  // after a good one would still pass the open test in CheckContainerAccess.
  app->open_containers.erase(container->id);
  return Response::Ok();
}

Response GetType(CardState& state, const Apdu& apdu) {
  NamedContainer named;
  if (const auto refused = ReadNamed(apdu, named)) return Response::Status(*refused);
  // The application has to be open, but the container itself does not, since it is found by name.
  if (state.FindOpenApplication(named.app_id) == nullptr) return Response::Status(kSwReferencedDataNotFound);
  store::Store& store = state.store();
  const std::optional<store::ContainerRecord> container = store.FindContainer(named.app_id, named.name);
  if (!container) return Response::Status(store.failed() ? kSwMemoryFailure : kSwContainerNotFound);
  const bool sign_key = store.LoadKeyPair(container->id, store::KeyUsage::kSign).has_value();
  const bool exchange_key = store.LoadKeyPair(container->id, store::KeyUsage::kExchange).has_value();
  const bool sign_cert = store.LoadCertificate(container->id, true).has_value();
  const bool exchange_cert = store.LoadCertificate(container->id, false).has_value();
  // A load that failed looks the same as an absent key or certificate in the four flags above, so
  // the store is asked before absence is reported to the host.
  if (store.failed()) return Response::Status(kSwMemoryFailure);
  std::vector<std::uint8_t> out;
  // Eleven bytes: a container with just a signing key and its certificate gives 02, 00 00 01 00,
  // 00 00 00 00, 01, 00.
  out.push_back(sign_key || exchange_key ? kContainerTypeSm2 : kContainerTypeEmpty);
  PutU32(out, sign_key ? kSm2KeyBits : 0);
  PutU32(out, exchange_key ? kSm2KeyBits : 0);
  out.push_back(sign_cert ? 1 : 0);
  out.push_back(exchange_cert ? 1 : 0);
  return Response::Ok(std::move(out));
}

Response ImportCertificate(CardState& state, const Apdu& apdu) {
  ByteReader in(apdu.data);
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  std::uint8_t sign = 0;
  std::uint32_t length = 0;
  std::span<const std::uint8_t> cert;
  // Nine header bytes and then the certificate, with nothing after it: a 500-byte certificate
  // announces 00 00 01 F4 and makes 509 bytes of data. Bytes compares the announced length with
  // what is left, so an oversized value fails here before it is used for anything else.
  if (!in.U16(app_id) || !in.U16(container_id) || !in.U8(sign) || !in.U32(length) || !in.Bytes(length, cert) ||
      in.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  // A flag of 1 selects the signing certificate and 0 the exchange certificate. An announced
  // length of 0 parses correctly and is turned away here.
  if (sign > 1 || cert.empty() || cert.size() > kCertificateMax) return Response::Status(kSwWrongData);
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  store::Store& store = state.store();
  store::Store::Transaction tx(store);
  if (!tx.ok()) return Response::Status(kSwMemoryFailure);
  // Read for its size, because the new certificate takes the place of the old one in the same
  // slot. Having none is fine; a failed read is caught by the failed() test below.
  const std::optional<store::Bytes> previous = store.LoadCertificate(container_id, sign == 1);
  const std::optional<std::uint32_t> used = store.UsedSpace();
  if (!used || store.failed()) return Response::Status(kSwMemoryFailure);
  const std::uint32_t freed = previous ? static_cast<std::uint32_t>(previous->size()) : 0;
  // The old certificate's bytes are given back before the new ones are counted: with 1000 bytes
  // used, an old certificate of 300 and a new one of 500, the total compared is 1200. Reaching
  // kTotalSpace exactly is allowed.
  if (*used - freed + cert.size() > kTotalSpace) return Response::Status(kSwNotEnoughMemory);
  if (!store.SaveCertificate(container_id, sign == 1, cert) || !tx.Commit()) {
    return Response::Status(kSwMemoryFailure);
  }
  return Response::Ok();
}

Response ExportCertificate(CardState& state, const Apdu& apdu) {
  // The certificate is chosen by P1, 1 for signing and 0 for exchange, where import takes the same
  // choice from a data byte.
  if (apdu.p1 > 1) return Response::Status(kSwWrongP1P2);
  if (apdu.data.size() != kAppIdSize + kContainerIdSize) return Response::Status(kSwWrongLength);
  const std::uint16_t app_id = ReadId(apdu.data.data());
  const std::uint16_t container_id = ReadId(apdu.data.data() + kAppIdSize);
  // No PIN is needed, but the container must be open in this application, so an ID alone is not
  // enough.
  if (const std::uint16_t sw = state.CheckContainerAccess(app_id, container_id, ContainerNeed::kNothing);
      sw != kSwOk) {
    return Response::Status(sw);
  }
  const std::optional<store::Bytes> cert = state.store().LoadCertificate(container_id, apdu.p1 == 1);
  if (!cert) return Response::Status(state.store().failed() ? kSwMemoryFailure : kSwFileNotFound);
  std::vector<std::uint8_t> out;
  // The length goes first in four bytes, the same form in which import expects it.
  PutU32(out, static_cast<std::uint32_t>(cert->size()));
  PutBytes(out, *cert);
  return Response::Ok(std::move(out));
}

}  // namespace

// The handlers are local to this source, so the dispatch table is how commands reach them.
// Instruction values must stay distinct within the class, including those the application handlers
// register under the same class byte.
void RegisterContainerHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsCreate, Create);
  dispatch.Add(kClaProprietary, kInsOpen, Open);
  dispatch.Add(kClaProprietary, kInsClose, Close);
  dispatch.Add(kClaProprietary, kInsEnumerate, Enumerate);
  dispatch.Add(kClaProprietary, kInsDelete, Delete);
  dispatch.Add(kClaProprietary, kInsGetType, GetType);
  dispatch.Add(kClaProprietary, kInsImportCertificate, ImportCertificate);
  dispatch.Add(kClaProprietary, kInsExportCertificate, ExportCertificate);
}

}  // namespace vkey::card
