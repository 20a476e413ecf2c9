// The PIN exports: verify, change, unblock, information and clearing the security state of an
// open application. Nothing is remembered here between calls: only the card knows whether a PIN
// has been verified.
#include <string_view>

#include "access/pin_commands.h"
#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"

using namespace qvskf;

namespace {

// The length of a caller's PIN, read no further than one character past the longest PIN a
// command takes: a result above 13 means "too long", whatever the real length.
std::string_view BoundedPin(const char* pin) {
  std::size_t length = 0;
  while (length <= kMaxPinLength && pin[length] != '\0') ++length;
  // The view points into the caller's string and is not a copy. "123456" gives length 6; a
  // 20-character PIN stops at 14, which the length checks in the command functions refuse.
  return std::string_view(pin, length);
}

// Callers test the full ULONG with this before narrowing it to the command's one-byte type;
// without the test, 256 would narrow to 0 and pass for another type.
bool IsPinType(ULONG type) { return type == ADMIN_TYPE || type == USER_TYPE; }

// The device an open application belongs to.
DeviceNode* OwnerOf(const ApplicationSlot& application) { return application.device; }

}  // namespace

// Verifies a PIN on the card and reports the retries left, taken from the failed answer itself or,
// after a success, from a second command. *pulRetryCount is written for a wrong PIN, a locked PIN
// and a full success; other outcomes leave it as the caller had it.
extern "C" ULONG SKF_CALL SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                        ULONG* pulRetryCount) {
  ExportTrace trace("SKF_VerifyPIN");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> application = FindApplication(hApplication);
  if (application == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (szPIN == nullptr || pulRetryCount == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::string_view pin = BoundedPin(szPIN);
  // The minimum is checked before the application's state, the maximum only inside SkfVerifyPin.
  // On an application that is not open, a 5-character PIN therefore gives SAR_PIN_LEN_RANGE and a
  // 14-character one ERR_APPLICATION_NOT_OPEN.
  if (pin.size() < kMinPinLength) return trace.Quiet(SAR_PIN_LEN_RANGE);
  // The owner must be tested along with the open flag, since it is dereferenced below; both cases
  // give the same code.
  if (!application->IsOpen() || OwnerOf(*application) == nullptr) {
    return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  }
  if (!IsPinType(ulPINType)) return trace.Fail(SAR_USER_TYPE_INVALID, __LINE__);
  DeviceNode& node = *OwnerOf(*application);
  const std::uint8_t pin_type = static_cast<std::uint8_t>(ulPINType);

  ULONG status_word = 0;
  const ULONG rv = SkfVerifyPin(node, *application, pin_type, pin, &status_word);
  // For the answer 0x63C2 the mask 0x000F leaves 2 retries. The mapped code no longer holds that
  // digit, hence the separate status_word.
  if (rv == SAR_PIN_INCORRECT) {
    // The card tells the retries left in the low four bits of its answer.
    *pulRetryCount = status_word & kSwRetryCountMask;
    return trace.Quiet(rv);
  }
  if (rv == SAR_PIN_LOCKED) {
    *pulRetryCount = 0;
    return trace.Quiet(rv);
  }
  if (rv != SAR_OK) return trace.Fail(rv, __LINE__);
  PinInfo info{};
  // A successful verify returns no count, so the card is asked for it. An error from this query
  // comes after the PIN was accepted and does not mean that it was refused.
  if (ULONG info_rv = SkfGetPinInfo(node, *application, pin_type, info); info_rv != SAR_OK) {
    return trace.Fail(info_rv, __LINE__);
  }
  *pulRetryCount = info.remaining_retry_count;
  return trace.Quiet(SAR_OK);
}

// Replaces a PIN after proving the old one, then reads the retry count back. Failures found before
// the count is zeroed, such as a bad handle, a short new PIN or an invalid type, leave
// *pulRetryCount unchanged.
extern "C" ULONG SKF_CALL SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                        ULONG* pulRetryCount) {
  ExportTrace trace("SKF_ChangePIN");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> application = FindApplication(hApplication);
  if (application == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  const std::string_view old_pin = BoundedPin(szOldPin);
  const std::string_view new_pin = BoundedPin(szNewPin);
  // Only the new PIN has a minimum here. An old PIN of any length up to 13, even an empty one,
  // goes on to the frame builder, which may still refuse it.
  if (new_pin.size() < kMinPinLength) return trace.Quiet(SAR_PIN_LEN_RANGE);
  if (!application->IsOpen() || OwnerOf(*application) == nullptr) {
    return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  }
  if (!IsPinType(ulPINType)) return trace.Fail(SAR_USER_TYPE_INVALID, __LINE__);
  DeviceNode& node = *OwnerOf(*application);
  const std::uint8_t pin_type = static_cast<std::uint8_t>(ulPINType);

  // From here on every outcome but success reports no retries: a wrong old PIN gives 0, not the
  // card's count.
  *pulRetryCount = 0;
  // An old or new PIN longer than 13 characters is refused inside this call before any command is
  // sent, and the count has already become 0 by then.
  const ULONG rv = SkfChangePin(node, *application, pin_type, old_pin, new_pin);
  if (rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED) return trace.Quiet(rv);
  if (rv != SAR_OK) return trace.Fail(rv, __LINE__);
  // The PIN has been changed even when this query fails.
  PinInfo info{};
  if (ULONG info_rv = SkfGetPinInfo(node, *application, pin_type, info); info_rv != SAR_OK) {
    return trace.Fail(info_rv, __LINE__);
  }
  *pulRetryCount = info.remaining_retry_count;
  return trace.Quiet(SAR_OK);
}

// Sets a new user PIN on the strength of the administrator PIN. There is no type argument, and
// neither PIN has a minimum length checked here; the maximum is left to SkfUnblockPin. Unlike
// SKF_ChangePIN, this writes *pulRetryCount only for a wrong or locked administrator PIN and on
// full success.
extern "C" ULONG SKF_CALL SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                         ULONG* pulRetryCount) {
  ExportTrace trace("SKF_UnblockPIN");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> application = FindApplication(hApplication);
  if (application == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (szAdminPIN == nullptr || szNewUserPIN == nullptr || pulRetryCount == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (!application->IsOpen() || OwnerOf(*application) == nullptr) {
    return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  }
  DeviceNode& node = *OwnerOf(*application);

  const ULONG rv = SkfUnblockPin(node, *application, BoundedPin(szAdminPIN), BoundedPin(szNewUserPIN));
  if (rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED) {
    *pulRetryCount = 0;
    return trace.Quiet(rv);
  }
  if (rv != SAR_OK) return trace.Fail(rv, __LINE__);
  // The retries reported are the administrator PIN's, whose use this was.
  PinInfo info{};
  // The unblock has already taken effect at this point, so an error from this query does not undo
  // the new user PIN.
  if (ULONG info_rv = SkfGetPinInfo(node, *application, static_cast<std::uint8_t>(ADMIN_TYPE), info);
      info_rv != SAR_OK) {
    return trace.Fail(info_rv, __LINE__);
  }
  *pulRetryCount = info.remaining_retry_count;
  return trace.Quiet(SAR_OK);
}

// Reads both retry counts and the default-PIN flag with one card command and without needing a
// PIN. The three outputs are written together after that command succeeds, so a failure changes
// none of them. The flag is the card's byte as received, not reduced to 0 or 1.
extern "C" ULONG SKF_CALL SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                         ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  ExportTrace trace("SKF_GetPINInfo");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> application = FindApplication(hApplication);
  if (application == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  if (!application->IsOpen() || OwnerOf(*application) == nullptr) {
    return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  }
  if (!IsPinType(ulPINType)) return trace.Fail(SAR_USER_TYPE_INVALID, __LINE__);
  PinInfo info{};
  if (ULONG rv = SkfGetPinInfo(*OwnerOf(*application), *application, static_cast<std::uint8_t>(ulPINType), info);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  *pulMaxRetryCount = info.max_retry_count;
  *pulRemainRetryCount = info.remaining_retry_count;
  *pbDefaultPin = info.default_pin;
  return trace.Ok();
}

// Passes the request to the card for this one application. With no verified flag held in the
// library, there is nothing to reset here, and a failed command is simply reported.
extern "C" ULONG SKF_CALL SKF_ClearSecureState(HAPPLICATION hApplication) {
  ExportTrace trace("SKF_ClearSecureState");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> application = FindApplication(hApplication);
  if (application == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!application->IsOpen() || OwnerOf(*application) == nullptr) {
    return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  }
  if (ULONG rv = SkfClearSecureState(*OwnerOf(*application), *application); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}
