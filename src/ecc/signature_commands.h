// The card commands behind SM2 signatures: sign with a container's signing key, sign with a key
// the caller supplies, verify against a public key the caller supplies.
#ifndef QVSKF_ECC_SIGNATURE_COMMANDS_H
#define QVSKF_ECC_SIGNATURE_COMMANDS_H

#include "device/device_node.h"
#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "skf.h"

namespace qvskf {

struct EccSignature {
  EccValue r{};
  EccValue s{};
};

// Signs the 32-byte digest with the container's signing key.
[[nodiscard]] ULONG SignWithContainerKey(const ContainerScope& scope, EccFieldView digest, EccSignature& signature);
// Signs the 32-byte digest with the caller's private key (a secret field of the command).
[[nodiscard]] ULONG SignWithExternalKey(DeviceNode& device, EccFieldView private_key, EccFieldView digest,
                                        EccSignature& signature);
// Verifies the signature of the 32-byte digest; a signature that does not verify is the card's
// status word.
[[nodiscard]] ULONG VerifySignature(DeviceNode& device, const ECCPUBLICKEYBLOB& key, EccFieldView digest,
                                    const ECCSIGNATUREBLOB& signature);

}  // namespace qvskf

#endif  // QVSKF_ECC_SIGNATURE_COMMANDS_H
