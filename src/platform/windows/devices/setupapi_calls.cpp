/*
 * Picks the call table for the enumeration: a replacement while one is set, otherwise SetupAPI's
 * own.
 */
#include "platform/windows/devices/setupapi_calls.h"

namespace qvskf::platform {
namespace {

constexpr SetupApiCalls kSetupApi = {SetupDiGetClassDevsA, SetupDiEnumDeviceInterfaces,
                                     SetupDiGetDeviceInterfaceDetailA, SetupDiDestroyDeviceInfoList, Sleep};

// Borrowed, not copied: a replacement table must outlive its use.
const SetupApiCalls* g_replaced = nullptr;

}  // namespace

const SetupApiCalls& CurrentSetupApiCalls() { return g_replaced != nullptr ? *g_replaced : kSetupApi; }

void ReplaceSetupApiCallsForTesting(const SetupApiCalls* calls) { g_replaced = calls; }

}  // namespace qvskf::platform
