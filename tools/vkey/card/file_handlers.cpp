// file_handlers.cpp
#include "card/handlers.h"

namespace vkey::card {

void RegisterFileHandlers(Dispatch&) {}

}  // namespace vkey::card
