// The SetupAPI calls the key enumeration makes (and its pause), through one table so that the
// enumeration's rules can be tested without the devices they are about. The shipped library only
// ever uses SetupAPI's own functions: the table is replaced only by tests that link the Windows
// layer's objects themselves, and nothing the dll exports reaches it.
#ifndef QVSKF_PLATFORM_WINDOWS_DEVICES_SETUPAPI_CALLS_H
#define QVSKF_PLATFORM_WINDOWS_DEVICES_SETUPAPI_CALLS_H

#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

namespace qvskf::platform {

struct SetupApiCalls {
  decltype(&SetupDiGetClassDevsA) get_class_devs;
  decltype(&SetupDiEnumDeviceInterfaces) enum_device_interfaces;
  decltype(&SetupDiGetDeviceInterfaceDetailA) get_device_interface_detail;
  decltype(&SetupDiDestroyDeviceInfoList) destroy_device_info_list;
  decltype(&Sleep) sleep;
};

// The table in use: SetupAPI's, unless a test has put its own in place.
const SetupApiCalls& CurrentSetupApiCalls();

// For tests: the calls to make instead (nullptr: SetupAPI's again). Not thread-safe; a test sets
// it before enumerating and restores it afterwards.
void ReplaceSetupApiCallsForTesting(const SetupApiCalls* calls);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_WINDOWS_DEVICES_SETUPAPI_CALLS_H
