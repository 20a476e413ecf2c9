// container_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterContainerHandlers(Dispatch&) {}

}  // namespace vkey::card
