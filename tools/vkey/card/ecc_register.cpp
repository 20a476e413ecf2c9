// ecc_register.cpp - the SM2 command group.
#include "card/ecc_handlers.h"

namespace vkey::card {

void RegisterEccHandlers(Dispatch& dispatch) {
  RegisterEccKeyPairHandlers(dispatch);
  RegisterEccSignatureHandlers(dispatch);
  RegisterEccCipherHandlers(dispatch);
  RegisterEccAgreementHandlers(dispatch);
}

}  // namespace vkey::card
