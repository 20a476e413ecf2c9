#include "cardinit/card_init.h"

#include <array>

#include "access/access_commands.h"
#include "cardinit/card_init_commands.h"
#include "cardinit/card_init_values.h"
#include "crypto/scoped_wipe.h"
#include "crypto/secure_messaging.h"
#include "crypto/sm4.h"
#include "device/registry.h"
#include "device/trace.h"

namespace qvskf {

namespace {

constexpr const char* kInitCardName = "SDIO_InitCard";
constexpr const char* kMfAuthName = "SDIO_MF_Auth";

// The probe asks for as many random bytes as a challenge takes; the bytes themselves are unused.
constexpr std::size_t kProbeSize = kChallengeRandomSize;
// The card's answer to the random-number command when it has no file system.
constexpr ULONG kBlankCardStatus = 0x6D00;
// Codes above this are the library's own (transport, memory), not card status words.
constexpr ULONG kLargestStatusWord = 0xFFFF;

ULONG Tip(const char* name, ULONG code, int line) {
  ErrorTip(name, line, code);
  return code;
}

}  // namespace

ULONG SDIO_MF_Auth(DeviceNode& node, std::span<const std::uint8_t, kMasterFileKeySize> master_file_key) {
  AuthChallenge challenge{};
  ScopedWipe wipe_challenge(challenge);
  if (ULONG rv = MakeAuthChallenge(node, challenge); rv != SAR_OK) return Tip(kMfAuthName, rv, __LINE__);
  Sm4Context context;
  ScopedWipe wipe_context(context);
  SM4_SetKey(context, master_file_key);
  std::array<std::uint8_t, kExternalAuthDataSize> cryptogram{};
  ScopedWipe wipe_cryptogram(cryptogram);
  SM4_CryptBlock(context.round_keys, challenge.data(), cryptogram.data());
  if (ULONG rv = SkfExternalAuth(node, cryptogram); rv != SAR_OK) return Tip(kMfAuthName, rv, __LINE__);
  return SAR_OK;
}

ULONG SDIO_InitCard(DEVHANDLE hDev, const BYTE* pbMasterFileKey) {
  if (hDev == nullptr) return Tip(kInitCardName, SAR_INVALIDHANDLEERR, __LINE__);
  const DeviceRef node = FindDevice(hDev);
  if (node == nullptr) return Tip(kInitCardName, SAR_INVALIDHANDLEERR, __LINE__);
  if (!node->IsConnected()) return Tip(kInitCardName, SAR_DEVICE_REMOVED, __LINE__);
  // Refused before the probe, whichever path the card's answer would then take.
  if (pbMasterFileKey == nullptr) return Tip(kInitCardName, SAR_INVALIDPARAMERR, __LINE__);
  // A malformed setting stops the procedure before anything is sent, never after the master
  // file is gone.
  CardInitValues values;
  if (!LoadCardInitValues(values)) return Tip(kInitCardName, SAR_FAIL, __LINE__);

  std::array<std::uint8_t, kProbeSize> probe{};
  ScopedWipe wipe_probe(probe);
  const ULONG probed = SkfGetRandom(*node, probe);
  if (probed == SAR_OK) {
    // The card has a master file: prove the key, then delete it.
    const std::span<const std::uint8_t, kMasterFileKeySize> key(pbMasterFileKey, kMasterFileKeySize);
    if (ULONG rv = SDIO_MF_Auth(*node, key); rv != SAR_OK) return Tip(kInitCardName, rv, __LINE__);
    if (ULONG rv = DeleteMasterFile(*node); rv != SAR_OK) return Tip(kInitCardName, rv, __LINE__);
  } else if (probed > kLargestStatusWord) {
    return Tip(kInitCardName, probed, __LINE__);
  } else if (probed == kBlankCardStatus) {
    // A card that does not know the random-number command is blank.
    if (ULONG rv = PrepareBlankCard(*node); rv != SAR_OK) return Tip(kInitCardName, rv, __LINE__);
  } else {
    // Any other refusal of the probe is the card's answer, passed on as it is.
    return probed;
  }
  if (ULONG rv = CreateFileSystem(*node, values); rv != SAR_OK) return Tip(kInitCardName, rv, __LINE__);
  if (ULONG rv = ResetCard(*node); rv != SAR_OK) return Tip(kInitCardName, rv, __LINE__);
  return SAR_OK;
}

}  // namespace qvskf

extern "C" ULONG SKF_CALL SKF_InitCard(DEVHANDLE hDev, BYTE* pbMasterFileKey) {
  return qvskf::SDIO_InitCard(hDev, pbMasterFileKey);
}
