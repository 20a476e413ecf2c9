// cardinit_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterCardInitHandlers(Dispatch&) {}

}  // namespace vkey::card
