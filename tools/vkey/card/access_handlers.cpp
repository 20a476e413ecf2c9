// access_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterAccessHandlers(Dispatch&) {}

}  // namespace vkey::card
