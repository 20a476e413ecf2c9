// The device-level access exports: random numbers, device authentication and the change of the
// device authentication key.
#include <algorithm>
#include <span>

#include "access/access_commands.h"
#include "access/dev_auth_key.h"
#include "access/settings.h"
#include "crypto/scoped_wipe.h"
#include "crypto/sm4.h"
#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"

using namespace qvskf;

namespace {
constexpr ULONG kDevAuthDataLength = 16;
}  // namespace

extern "C" ULONG SKF_CALL SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  ExportTrace trace("SKF_GenRandom");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbRandom == nullptr || ulRandomLen == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The connection marker is not consulted: a device that is no longer open fails at the
  // transport. Pieces already delivered stay in the caller's buffer when a later one fails.
  ULONG done = 0;
  while (ulRandomLen - done > kMaxRandomPiece) {
    if (ULONG rv = SkfGetRandom(*node, std::span<std::uint8_t>(pbRandom + done, kMaxRandomPiece)); rv != SAR_OK) {
      return trace.Fail(rv, __LINE__);
    }
    done += kMaxRandomPiece;
  }
  if (ULONG rv = SkfGetRandom(*node, std::span<std::uint8_t>(pbRandom + done, ulRandomLen - done)); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  ExportTrace trace("SKF_DevAuth");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (ulLen != kDevAuthDataLength || pbAuthData == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // The wrap key is a deployment setting; a malformed one stops the call before anything is sent
  // (and before the cached key changes).
  HexSettingValue wrap_key{};
  ScopedWipe wipe_wrap_key(wrap_key);
  if (!ReadDevAuthWrapKey(wrap_key)) return trace.Fail(SAR_FAIL, __LINE__);
  // Any failure of the authentication, its command buffer's allocation included, clears the
  // cached key.
  if (ULONG rv = SkfExternalAuth(*node, std::span<const std::uint8_t, 16>(pbAuthData, 16)); rv != SAR_OK) {
    ClearCachedDevAuthKey();
    return trace.Fail(rv, __LINE__);
  }
  // A failed read leaves the cached key as it was.
  DevAuthKey wrapped{};
  ScopedWipe wipe_wrapped(wrapped);
  if (ULONG rv = SkfReadDevAuthKey(*node, wrapped); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  Sm4Context context;
  ScopedWipe wipe_context(context);
  SM4_SetDecryptKey(context, wrap_key);
  SM4_CryptBlock(context.round_keys, wrapped.data(), CachedDevAuthKey().data());
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  ExportTrace trace("SKF_ChangeDevAuthKey");
  if (hDev == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return trace.Fail(SAR_DEVICE_REMOVED, __LINE__);
  if (pbKeyValue == nullptr || ulKeyLen != kDevAuthKeySize) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::span<const std::uint8_t, kDevAuthKeySize> new_key(pbKeyValue, kDevAuthKeySize);
  AuthChallenge challenge{};
  ScopedWipe wipe_challenge(challenge);
  if (ULONG rv = MakeAuthChallenge(*node, challenge); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  if (ULONG rv = SkfChangeDevAuthKey(*node, new_key, challenge); rv != SAR_OK) return trace.Fail(rv, __LINE__);
  std::copy(new_key.begin(), new_key.end(), CachedDevAuthKey().begin());
  return trace.Ok();
}
