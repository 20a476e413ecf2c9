// dev_auth_key.h - CachedDevAuthKey: the unwrapped device authentication key, one value for the
// whole process (not one per device), all zero when the library is loaded. It is the key of the
// secure-messaging frame that changes the device authentication key.
//
//   - set by a successful SKF_DevAuth to the key read back from the card and unwrapped;
//   - cleared when SKF_DevAuth fails at its first command buffer or at the authentication itself;
//   - set to the new key by a successful SKF_ChangeDevAuthKey;
//   - left as it is by every other outcome (a device's disconnection included).
#ifndef QVSKF_ACCESS_DEV_AUTH_KEY_H
#define QVSKF_ACCESS_DEV_AUTH_KEY_H

#include "crypto/secure_messaging.h"

namespace qvskf {

// The process-wide value; used without synchronisation, like the rest of the module state.
DevAuthKey& CachedDevAuthKey();

// Back to all zeros (a wipe the compiler keeps).
void ClearCachedDevAuthKey();

}  // namespace qvskf

#endif  // QVSKF_ACCESS_DEV_AUTH_KEY_H
