// The card commands behind a container's key pairs: generate the signing pair, import a wrapped
// exchange pair, read either public key.
#ifndef QVSKF_ECC_KEY_PAIR_COMMANDS_H
#define QVSKF_ECC_KEY_PAIR_COMMANDS_H

#include "ecc/container_scope.h"
#include "ecc/ecc_blob.h"
#include "skf.h"

namespace qvskf {

// The card generates the container's signing key pair and answers its public key.
[[nodiscard]] ULONG GenerateKeyPair(const ContainerScope& scope, EccPoint& public_key);
// Loads an enveloped exchange key pair (already checked) into the container.
[[nodiscard]] ULONG ImportKeyPair(const ContainerScope& scope, const ENVELOPEDKEYBLOB& blob);
// Reads the signing (sign_key true) or exchange public key of the container.
[[nodiscard]] ULONG ReadPublicKey(const ContainerScope& scope, bool sign_key, EccPoint& public_key);

}  // namespace qvskf

#endif  // QVSKF_ECC_KEY_PAIR_COMMANDS_H
