// register_all.cpp - the whole command set of the card.
#include "card/handlers.h"

namespace vkey::card {

void RegisterAllHandlers(Dispatch& dispatch) {
  RegisterDeviceHandlers(dispatch);
  RegisterAccessHandlers(dispatch);
  RegisterApplicationHandlers(dispatch);
  RegisterFileHandlers(dispatch);
  RegisterContainerHandlers(dispatch);
  RegisterCardInitHandlers(dispatch);
  RegisterEccHandlers(dispatch);
  RegisterSymmetricHandlers(dispatch);
}

}  // namespace vkey::card
