// pin_commands.h - the card commands of the PIN services. The card keeps the PINs, their retry
// counters and each application's security state; the library only builds the commands (PINs
// never travel in the clear) and maps the answers.
#ifndef QVSKF_ACCESS_PIN_COMMANDS_H
#define QVSKF_ACCESS_PIN_COMMANDS_H

#include <cstdint>
#include <string_view>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kMinPinLength = 6;   // the PIN of a verify, the new PIN of a change
inline constexpr std::size_t kMaxPinLength = 13;  // every PIN that reaches a card command

inline constexpr ULONG kSwPinLocked = 0x6983;
// 63C0 to 63CF: wrong PIN, the low four bits the retries left. No other word means that.
inline constexpr ULONG kSwPinIncorrect = 0x63C0;
inline constexpr ULONG kSwPinIncorrectMask = 0xFFF0;
inline constexpr ULONG kSwRetryCountMask = 0x000F;

struct PinInfo {
  std::uint8_t max_retry_count;
  std::uint8_t remaining_retry_count;
  std::uint8_t default_pin;
};

// The answer of a verify, change or unblock frame: success, SAR_PIN_LOCKED for 6983,
// SAR_PIN_INCORRECT for 63C0 to 63CF, otherwise the code as it came (any other status word, 63D0,
// 6FC3 or FFFF among them, or a transport or memory code).
[[nodiscard]] ULONG MapPinAnswer(ULONG result);

// Each fetches its own challenge, builds its frame and maps the answer. The status word of a
// failed verify is left in *status_word (0 when the failure was not a status word), for the
// retry count it carries. A PIN longer than 13 characters is SAR_PIN_LEN_RANGE before anything
// is sent.
[[nodiscard]] ULONG SkfVerifyPin(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type,
                                 std::string_view pin, ULONG* status_word);
[[nodiscard]] ULONG SkfChangePin(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type,
                                 std::string_view old_pin, std::string_view new_pin);
[[nodiscard]] ULONG SkfUnblockPin(DeviceNode& node, const ApplicationSlot& application,
                                  std::string_view admin_pin, std::string_view new_user_pin);

// 80 14 00 <type>, Lc 2, the application ID, Le 00 03: maximum and remaining retry counts and the
// default-PIN flag. info is written only on success.
[[nodiscard]] ULONG SkfGetPinInfo(DeviceNode& node, const ApplicationSlot& application, std::uint8_t pin_type,
                                  PinInfo& info);
// 80 1C 00 00, Lc 2, the application ID.
[[nodiscard]] ULONG SkfClearSecureState(DeviceNode& node, const ApplicationSlot& application);

}  // namespace qvskf

#endif  // QVSKF_ACCESS_PIN_COMMANDS_H
