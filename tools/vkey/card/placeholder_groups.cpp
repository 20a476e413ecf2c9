// placeholder_groups.cpp - empty registrations for the SM2 and symmetric command groups.
//
// They are weak: the groups' own files (ecc_*.cpp, symmetric_*.cpp) define the real ones, which
// the linker takes instead (the card library is linked whole). Until then the card answers those
// commands 6D00, as a card without them would. Delete this file once both groups are in.
#include "card/handlers.h"

namespace vkey::card {

__attribute__((weak)) void RegisterEccHandlers(Dispatch&) {}
__attribute__((weak)) void RegisterSymmetricHandlers(Dispatch&) {}

}  // namespace vkey::card
