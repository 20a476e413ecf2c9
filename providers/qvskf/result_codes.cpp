// result_codes.cpp - names of the result codes a caller of the provider meets.
#include "result_codes.h"

#include <cstdio>

namespace qvskf_provider {
namespace {

struct Named {
  ULONG code;
  const char* name;
};

constexpr Named kNames[] = {
    {SAR_FAIL, "SAR_FAIL"},
    {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
    {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
    {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
    {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
    {SAR_NAMELENERR, "SAR_NAMELENERR"},
    {SAR_MEMORYERR, "SAR_MEMORYERR"},
    {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
    {SAR_INDATALENERR, "SAR_INDATALENERR"},
    {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
    {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
    {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
    {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
    {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"},
    {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
    {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
    {SAR_CONTAINER_NOT_EXISTS, "SAR_CONTAINER_NOT_EXISTS"},
    {TRANSPORT_ERR_BAD_TAG, "TRANSPORT_ERR_BAD_TAG"},
    {TRANSPORT_ERR_LENGTH, "TRANSPORT_ERR_LENGTH"},
    {TRANSPORT_ERR_SEND, "TRANSPORT_ERR_SEND"},
    {TRANSPORT_ERR_RECEIVE, "TRANSPORT_ERR_RECEIVE"},
    {ERR_APPLICATION_NOT_OPEN, "ERR_APPLICATION_NOT_OPEN"},
};

}  // namespace

std::string DescribeCode(ULONG code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  for (const Named& n : kNames) {
    if (n.code == code) return std::string(n.name) + " (" + hex + ")";
  }
  if (code <= 0xFFFF) {
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", static_cast<unsigned>(code));
    return std::string("card status ") + sw + " (" + hex + ")";
  }
  return hex;
}

bool IsConnectionLost(ULONG code) {
  // SAR_INVALIDHANDLEERR: the library refuses a handle whose device record another caller in the
  // process closed (it hands every caller the same record for a key path).
  return code == TRANSPORT_ERR_SEND || code == TRANSPORT_ERR_RECEIVE || code == SAR_DEVICE_REMOVED ||
         code == SAR_INVALIDHANDLEERR;
}

}  // namespace qvskf_provider
