// The library's version query.
#include <cstring>

#include "device/trace.h"
#include "skf.h"

using namespace qvskf;

namespace {

constexpr char kSdkVersion[] = "1.0.1_20200416";
constexpr ULONG kSdkVersionSize = sizeof kSdkVersion;  // 14 characters and the NUL

}  // namespace

extern "C" ULONG SKF_CALL QVX_GetSDKVersion(LPSTR szVersion, ULONG* pulLen) {
  ExportTrace trace("QVX_GetSDKVersion");
  if (pulLen == nullptr) return trace.Fail(SAR_INDATALENERR, __LINE__);
  // Also for the size query: a stated size below the text's is refused and left as it is.
  if (*pulLen < kSdkVersionSize) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulLen = kSdkVersionSize;
  if (szVersion != nullptr) std::memcpy(szVersion, kSdkVersion, kSdkVersionSize);
  return trace.Ok();
}
