// The card commands behind SM2 key agreement: the initiator's agreement data, the responder's
// agreement data and key, and the initiator's key.
#ifndef QVSKF_ECC_AGREEMENT_COMMANDS_H
#define QVSKF_ECC_AGREEMENT_COMMANDS_H

#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "skf.h"
#include "symmetric/key_slot.h"

namespace qvskf {

inline constexpr std::size_t kAgreementIdSize = 4;
// A party's user ID is 1 to 32 bytes.
inline constexpr ULONG kMaxAgreementUserIdLen = 32;

struct AgreementData {
  EccPoint temporary_key;
  std::uint8_t agreement_id[kAgreementIdSize] = {};
};

struct AgreementDataAndKey {
  EccPoint temporary_key;
  std::uint8_t key_id[kKeyIdSize] = {};
};

// The other party's keys and ID as a command carries them.
struct AgreementPeer {
  const ECCPUBLICKEYBLOB& public_key;
  const ECCPUBLICKEYBLOB& temporary_key;
  std::span<const std::uint8_t> id;
};

// Initiator: the card makes a temporary key pair in the container for the coming agreement.
[[nodiscard]] ULONG GenerateAgreementData(const ContainerScope& scope, ULONG alg_id, std::span<const std::uint8_t> id,
                                          AgreementData& out);
// Responder: the card makes its temporary key pair and derives and keeps the session key.
[[nodiscard]] ULONG GenerateAgreementDataAndKey(const ContainerScope& scope, ULONG alg_id,
                                                const AgreementPeer& initiator, std::span<const std::uint8_t> own_id,
                                                AgreementDataAndKey& out);
// Initiator: the card derives the session key of the pending agreement.
[[nodiscard]] ULONG GenerateAgreementKey(DeviceNode& device, const std::uint8_t agreement_id[kAgreementIdSize],
                                         const AgreementPeer& responder, std::uint8_t key_id[kKeyIdSize]);

}  // namespace qvskf

#endif  // QVSKF_ECC_AGREEMENT_COMMANDS_H
