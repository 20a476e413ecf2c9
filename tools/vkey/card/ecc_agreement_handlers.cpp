// ecc_agreement_handlers.cpp - SM2 key agreement between two keys, each half on its own card:
// the static keys are the containers' exchange key pairs, the temporary keys are made here,
// and the parties' IDs enter the Z values (always Z of the initiator, then Z of the responder).
// The agreed 16-byte key becomes a session key of the container.
//
// The initiator's card keeps one pending agreement per container (a new one replaces it), named
// by a random 4-byte agreement ID; it is used up by the key derivation and goes with its
// container, like the container's session keys.
#include <array>
#include <map>

#include "card/ecc_common.h"
#include "card/ecc_handlers.h"
#include "card/status_words.h"
#include "card/symmetric_session_keys.h"

namespace vkey::card {
namespace {

constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsGenerateAgreementData = 0x82;
constexpr std::uint8_t kInsGenerateAgreementDataAndKey = 0x84;
constexpr std::uint8_t kInsGenerateAgreementKey = 0x86;

struct PendingAgreement {
  KeyScope scope;
  std::uint32_t alg_id = 0;
  sm::Sm2KeyPair temporary;
  std::vector<std::uint8_t> own_id;
};

struct AgreementRam : GroupRam {
  std::map<std::uint32_t, PendingAgreement> pending;
};

AgreementRam& LiveAgreements(CardState& state) {
  AgreementRam& ram = state.Ram<AgreementRam>();
  for (auto it = ram.pending.begin(); it != ram.pending.end();) {
    it = CheckKeyScope(state, it->second.scope) == kSwOk ? std::next(it) : ram.pending.erase(it);
  }
  return ram;
}

// An ID length (4 bytes) and the ID, 1 to kSm2MaxIdSize bytes.
bool ReadId(ByteReader& reader, std::span<const std::uint8_t>& id) {
  std::uint32_t size = 0;
  return reader.U32(size) && size != 0 && size <= sm::kSm2MaxIdSize && reader.Bytes(size, id);
}

// The scope's container with the user PIN verified, its algorithm, and its exchange pair.
std::uint16_t CheckAgreementParty(CardState& state, const KeyScope& scope, std::uint32_t alg_id,
                                  sm::Sm2KeyPair& exchange) {
  if (const std::uint16_t sw = state.CheckContainerAccess(scope.app_id, scope.container_id, ContainerNeed::kUserPin);
      sw != kSwOk) {
    return sw;
  }
  if (const std::uint16_t sw = CheckSessionKeyAlgorithm(alg_id); sw != kSwOk) return sw;
  return LoadContainerKeyPair(state, scope.container_id, store::KeyUsage::kExchange, exchange);
}

// Derives the key and keeps it as a session key of the scope; answers with its ID (2 bytes).
std::uint16_t AgreeSessionKey(CardState& state, const KeyScope& scope, std::uint32_t alg_id,
                              const sm::Sm2KeyExchangeParty& party, std::uint16_t& key_id) {
  sm::Sm4Key key;
  if (!sm::Sm2KeyExchange(party, key.bytes)) return kSwWrongData;
  return AddSessionKey(state, scope, alg_id, key, key_id);
}

// 80 82: application ID, container ID, algorithm identifier, ID length, ID. Answers the bit
// length, the temporary public key and the agreement ID.
Response GenerateAgreementData(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint32_t alg_id = 0;
  std::span<const std::uint8_t> id;
  if (!ReadKeyScope(reader, scope) || !reader.U32(alg_id) || !ReadId(reader, id) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  sm::Sm2KeyPair exchange;
  if (const std::uint16_t sw = CheckAgreementParty(state, scope, alg_id, exchange); sw != kSwOk) {
    return Response::Status(sw);
  }
  PendingAgreement agreement;
  agreement.scope = scope;
  agreement.alg_id = alg_id;
  agreement.own_id.assign(id.begin(), id.end());
  if (!sm::Sm2GenerateKeyPair(agreement.temporary)) return Response::Status(kSwMemoryFailure);

  AgreementRam& ram = LiveAgreements(state);
  std::erase_if(ram.pending, [&](const auto& entry) { return entry.second.scope == scope; });
  std::uint32_t agreement_id = 0;
  do {
    std::array<std::uint8_t, 4> random{};
    if (!sm::RandomBytes(random)) return Response::Status(kSwMemoryFailure);
    agreement_id = std::uint32_t{random[0]} << 24 | std::uint32_t{random[1]} << 16 | std::uint32_t{random[2]} << 8 |
                   random[3];
  } while (agreement_id == 0 || ram.pending.count(agreement_id) != 0);
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutPoint(answer, agreement.temporary.public_key);
  PutU32(answer, agreement_id);
  ram.pending.emplace(agreement_id, std::move(agreement));
  return Response::Ok(std::move(answer));
}

// 80 84 (the responder): application ID, container ID, algorithm identifier, the initiator's
// public key and temporary public key (each with its bit length), the initiator's ID, the own
// ID. Answers the bit length, the own temporary public key and 00 00 with the new key ID.
Response GenerateAgreementDataAndKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint32_t alg_id = 0;
  sm::Sm2PublicKey initiator_static;
  sm::Sm2PublicKey initiator_temporary;
  std::span<const std::uint8_t> initiator_id;
  std::span<const std::uint8_t> own_id;
  if (!ReadKeyScope(reader, scope) || !reader.U32(alg_id)) return Response::Status(kSwWrongLength);
  const std::uint16_t static_sw = ReadPublicKey(reader, initiator_static);
  const std::uint16_t temporary_sw = static_sw == kSwWrongLength ? static_sw : ReadPublicKey(reader, initiator_temporary);
  if (temporary_sw == kSwWrongLength || !ReadId(reader, initiator_id) || !ReadId(reader, own_id) ||
      reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  sm::Sm2KeyPair exchange;
  if (const std::uint16_t sw = CheckAgreementParty(state, scope, alg_id, exchange); sw != kSwOk) {
    return Response::Status(sw);
  }
  if (static_sw != kSwOk || temporary_sw != kSwOk) return Response::Status(kSwWrongData);

  sm::Sm2KeyPair temporary;
  sm::Digest z_initiator{};
  sm::Digest z_responder{};
  if (!sm::Sm2GenerateKeyPair(temporary) || !sm::Sm2ComputeZ(initiator_static, initiator_id, z_initiator) ||
      !sm::Sm2ComputeZ(exchange.public_key, own_id, z_responder)) {
    return Response::Status(kSwMemoryFailure);
  }
  const sm::Sm2KeyExchangeParty party{&exchange, &temporary, &initiator_static, &initiator_temporary,
                                      &z_initiator, &z_responder};
  std::uint16_t key_id = 0;
  if (const std::uint16_t sw = AgreeSessionKey(state, scope, alg_id, party, key_id); sw != kSwOk) {
    return Response::Status(sw);
  }
  std::vector<std::uint8_t> answer;
  PutKeyBits(answer);
  PutPoint(answer, temporary.public_key);
  PutU16(answer, 0);
  PutU16(answer, key_id);
  return Response::Ok(std::move(answer));
}

// 80 86 (the initiator): the scope (application ID, container ID), the agreement ID, the
// responder's public key and temporary public key, the responder's ID. Answers 00 00 with the
// new key ID. An agreement ID unknown in the scope (never given, used up, replaced) is 6A88.
Response GenerateAgreementKey(CardState& state, const Apdu& apdu) {
  ByteReader reader(apdu.data);
  KeyScope scope;
  std::uint32_t agreement_id = 0;
  sm::Sm2PublicKey responder_static;
  sm::Sm2PublicKey responder_temporary;
  std::span<const std::uint8_t> responder_id;
  if (!ReadKeyScope(reader, scope) || !reader.U32(agreement_id)) return Response::Status(kSwWrongLength);
  const std::uint16_t static_sw = ReadPublicKey(reader, responder_static);
  const std::uint16_t temporary_sw = static_sw == kSwWrongLength ? static_sw : ReadPublicKey(reader, responder_temporary);
  if (temporary_sw == kSwWrongLength || !ReadId(reader, responder_id) || reader.remaining() != 0) {
    return Response::Status(kSwWrongLength);
  }
  AgreementRam& ram = LiveAgreements(state);
  const auto it = ram.pending.find(agreement_id);
  if (it == ram.pending.end() || !(it->second.scope == scope)) return Response::Status(kSwReferencedDataNotFound);
  const PendingAgreement& agreement = it->second;
  sm::Sm2KeyPair exchange;
  if (const std::uint16_t sw = CheckAgreementParty(state, scope, agreement.alg_id, exchange); sw != kSwOk) {
    return Response::Status(sw);
  }
  if (static_sw != kSwOk || temporary_sw != kSwOk) return Response::Status(kSwWrongData);

  sm::Digest z_initiator{};
  sm::Digest z_responder{};
  if (!sm::Sm2ComputeZ(exchange.public_key, agreement.own_id, z_initiator) ||
      !sm::Sm2ComputeZ(responder_static, responder_id, z_responder)) {
    return Response::Status(kSwMemoryFailure);
  }
  const sm::Sm2KeyExchangeParty party{&exchange, &agreement.temporary, &responder_static, &responder_temporary,
                                      &z_initiator, &z_responder};
  std::uint16_t key_id = 0;
  if (const std::uint16_t sw = AgreeSessionKey(state, scope, agreement.alg_id, party, key_id); sw != kSwOk) {
    return Response::Status(sw);
  }
  ram.pending.erase(it);  // a temporary key serves one agreement
  std::vector<std::uint8_t> answer;
  PutU16(answer, 0);
  PutU16(answer, key_id);
  return Response::Ok(std::move(answer));
}

}  // namespace

void RegisterEccAgreementHandlers(Dispatch& dispatch) {
  dispatch.Add(kClaProprietary, kInsGenerateAgreementData, GenerateAgreementData);
  dispatch.Add(kClaProprietary, kInsGenerateAgreementDataAndKey, GenerateAgreementDataAndKey);
  dispatch.Add(kClaProprietary, kInsGenerateAgreementKey, GenerateAgreementKey);
}

}  // namespace vkey::card
