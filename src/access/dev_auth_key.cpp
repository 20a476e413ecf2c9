#include "access/dev_auth_key.h"

#include "platform/secure_wipe.h"

namespace qvskf {
namespace {

// Zero-initialised static data: loading the library runs no code for it.
DevAuthKey g_cached_dev_auth_key{};

}  // namespace

DevAuthKey& CachedDevAuthKey() { return g_cached_dev_auth_key; }

void ClearCachedDevAuthKey() { SecureWipeObject(g_cached_dev_auth_key); }

}  // namespace qvskf
