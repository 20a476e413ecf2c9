#include "device/handle_value.h"

#include <atomic>

namespace qvskf {

namespace {

// Counts hand-outs of every kind together. It starts high, so that small integers and the usual
// sentinel values are never handles; from there it does not run out in a process.
constexpr HandleValue kFirstSerial = HandleValue{1} << 37;
std::atomic<HandleValue> g_handouts{kFirstSerial};

}  // namespace

HandleValue NewHandleValue(HandleKind kind) {
  const HandleValue serial = g_handouts.fetch_add(1);
  return (serial << kHandleKindBits) | static_cast<HandleValue>(kind);
}

}  // namespace qvskf
