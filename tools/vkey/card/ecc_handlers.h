// ecc_handlers.h - the SM2 command group's parts, each registered by RegisterEccHandlers.
//
// Access: commands on a container need the application and the container open (else 6A88);
// those that use one of the container's private keys, or generate or import a key pair, need
// the application's user PIN as well (else 6982). Commands with external keys need nothing: no
// open application, no PIN, no device authentication.
#ifndef VKEY_CARD_ECC_HANDLERS_H
#define VKEY_CARD_ECC_HANDLERS_H

#include "card/handlers.h"

namespace vkey::card {

void RegisterEccKeyPairHandlers(Dispatch& dispatch);    // 80 70, 80 72, 80 88
void RegisterEccSignatureHandlers(Dispatch& dispatch);  // 80 74, 80 76, 80 7E
void RegisterEccCipherHandlers(Dispatch& dispatch);     // 80 78, 80 7A, 80 7C, 80 E4
void RegisterEccAgreementHandlers(Dispatch& dispatch);  // 80 82, 80 84, 80 86

}  // namespace vkey::card

#endif  // VKEY_CARD_ECC_HANDLERS_H
