// symmetric_register.cpp - the symmetric command group.
#include "card/symmetric_handlers.h"

namespace vkey::card {

void RegisterSymmetricHandlers(Dispatch& dispatch) {
  RegisterSessionKeyHandlers(dispatch);
  RegisterCipherHandlers(dispatch);
  RegisterDigestHandlers(dispatch);
  RegisterMacHandlers(dispatch);
}

}  // namespace vkey::card
