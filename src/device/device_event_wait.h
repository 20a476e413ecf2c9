// Waiting for a key to be plugged in or pulled out, and cancelling the wait.
#ifndef QVSKF_DEVICE_DEVICE_EVENT_WAIT_H
#define QVSKF_DEVICE_DEVICE_EVENT_WAIT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvskf {

// The longest pause between two enumerations of a wait where enumeration itself does not pause:
// the platform ends the pause when the keys may have changed and when the wait is cancelled, so
// this only bounds how long a change it cannot see (none it knows of) goes unnoticed.
inline constexpr std::uint32_t kWaitPassMilliseconds = 1000;

// The entry of `list` that holds the first byte at which the two name lists differ, looking no
// further than the larger of the two sizes (the shorter list reads as zeros past its end). The
// entry starts just after the last NUL at or before that byte, or at the start of the list, and
// runs to the next NUL. Never reads past either list; empty when the lists do not differ.
[[nodiscard]] std::string_view ChangedEntry(std::span<const char> list, std::span<const char> other);

}  // namespace qvskf

#endif  // QVSKF_DEVICE_DEVICE_EVENT_WAIT_H
