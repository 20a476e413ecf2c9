// symmetric_handlers.h - the symmetric command group's parts, each registered by
// RegisterSymmetricHandlers.
//
// Access: session keys, the ciphers and MACs that use them and SM3 digests need no PIN and no
// device authentication; a scope other than the device's must name an open application and
// container (symmetric_session_keys.h). Importing a session key uses the container's exchange
// private key and so needs the application's user PIN (else 6982).
#ifndef VKEY_CARD_SYMMETRIC_HANDLERS_H
#define VKEY_CARD_SYMMETRIC_HANDLERS_H

#include "card/handlers.h"

namespace vkey::card {

void RegisterSessionKeyHandlers(Dispatch& dispatch);  // 80 A2, 80 A0, 80 C4
void RegisterCipherHandlers(Dispatch& dispatch);      // 80 A4 to 80 B2
void RegisterDigestHandlers(Dispatch& dispatch);      // 80 B4 to 80 BA
void RegisterMacHandlers(Dispatch& dispatch);         // 80 BC to 80 C2

}  // namespace vkey::card

#endif  // VKEY_CARD_SYMMETRIC_HANDLERS_H
