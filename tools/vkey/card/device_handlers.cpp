// device_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterDeviceHandlers(Dispatch&) {}

}  // namespace vkey::card
