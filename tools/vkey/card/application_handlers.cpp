// application_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterApplicationHandlers(Dispatch&) {}

}  // namespace vkey::card
