// The fingerprint operations behind the FL_ exports; their error tips carry these names.
#ifndef QVSKF_FINGERPRINT_FINGERPRINT_H
#define QVSKF_FINGERPRINT_FINGERPRINT_H

#include "skf.h"

namespace qvskf {

[[nodiscard]] ULONG UKEY_AppendFinger_First(DEVHANDLE hDev);
[[nodiscard]] ULONG UKEY_AppendFinger_Second(DEVHANDLE hDev);
[[nodiscard]] ULONG UKEY_AppendFinger_Third(DEVHANDLE hDev, BYTE* pbFingerId);
[[nodiscard]] ULONG UKEY_DeleteSpecialFinger(DEVHANDLE hDev, ULONG ulFingerId);
[[nodiscard]] ULONG UKEY_DeleteAllFinger(DEVHANDLE hDev);
[[nodiscard]] ULONG UKEY_VerifyFinger(DEVHANDLE hDev);

}  // namespace qvskf

#endif  // QVSKF_FINGERPRINT_FINGERPRINT_H
