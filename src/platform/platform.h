// platform.h - the one seam between the platform-free core and the operating system.
//
// Everything the core needs from the OS is declared here; nothing above this header includes an
// OS header. Two halves, linked separately so the unit tests can swap the device half for the
// scripted device:
//   - the system half (log file, time, ids, last error, sleep, settings, the device mutex):
//     platform/<os>/system/;
//   - the device half (finding keys, opening them, carrying SCSI pass-through requests):
//     platform/<os>/devices/ in the shipped library, tests/support/scripted_device.cpp in the
//     unit tests.
// Every operation translates OS errors where they happen; the core never sees errno or a Win32
// error code, only the results documented here.
#ifndef QVSKF_PLATFORM_PLATFORM_H
#define QVSKF_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvskf::platform {

// ---- Device half -------------------------------------------------------------------------------

// The OS handle of an opened key as the device record keeps it: 32 bits, -1 for none.
using DeviceHandle = std::int32_t;
inline constexpr DeviceHandle kNoDevice = -1;

// The key paths present now, in a stable order, at most max_paths of them (the first ones found
// are kept). A failure to enumerate is an empty list. May pause (the Windows enumeration sleeps
// 100 ms before each interface query).
std::vector<std::string> EnumerateKeyPaths(std::size_t max_paths);

// Blocks until the set of attached keys may have changed, WakeKeyChangeWaits is called, or at
// most max_ms milliseconds. Used by the device-event wait between enumerations where enumeration
// itself does not pause; returns at once where it does (Windows).
void WaitForKeyChange(std::uint32_t max_ms);

// Ends every WaitForKeyChange in progress at once, and the next one a thread starts if this came
// after that thread's previous wait began (a caller that checks its own state between waits loses
// no wake). The device-event wait's cancel uses it. Where WaitForKeyChange returns at once
// (Windows) there is nothing to end.
void WakeKeyChangeWaits();

// Why OpenDevice failed: a key held here or by another process, gone, or never there, reads
// differently from one that is there but whose node the OS does not let this user open.
enum class OpenFailure : std::uint8_t {
  kUnavailable,  // held, gone, not a key
  kNoAccess,     // the key's node refuses this user (POSIX: /dev/sgN without read-write access)
};

// Opens the key at path exclusively: a second open of a key that is held, here or by another
// process, fails. Returns the handle, or kNoDevice on failure with the reason in *failure (when
// failure is not null).
DeviceHandle OpenDevice(const char* path, OpenFailure* failure = nullptr);

// Closes a handle from OpenDevice. kNoDevice is ignored.
void CloseDevice(DeviceHandle handle);

enum class DataDirection : std::uint8_t { kOut = 0, kIn = 1 };

// Carries one SCSI command with its data phase to the key. For kOut, buffer holds length bytes
// to send; for kIn, buffer has room for length bytes. On success returns true and sets
// *transferred to the byte count the device reports (never above length). timeout_s is the
// driver time-out for the request; an implementation may bound it further but never waits
// without limit on a key that has gone away. False on any failure (no such handle, key gone,
// driver error, time-out); *transferred is then untouched.
bool ScsiPassThrough(DeviceHandle handle, std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout_s,
                     std::uint32_t* transferred);

// A data-out request and the data-in request that follows it (a card command and the fetch of its
// answer), with ScsiPassThrough's contract for each.
struct DataOutRequest {
  std::span<const std::uint8_t> cdb;
  const std::uint8_t* data;
  std::uint32_t length;
  std::uint32_t timeout_s;
};
struct DataInRequest {
  std::span<const std::uint8_t> cdb;
  std::uint8_t* buffer;
  std::uint32_t room;
  std::uint32_t timeout_s;
};
enum class PairResult : std::uint8_t {
  kDone,       // both done; *transferred is the data-in count
  kOutFailed,  // the data-out request failed (nothing was received for the data-in one)
  kInFailed,   // the data-out request was done, the data-in one failed
};

// Carries out and then in, as two ScsiPassThrough calls would, for a device that takes its
// requests in order. Where the transport allows (a virtual key's socket), the data-in request goes
// out together with the data-out one: the key finds it waiting once it has answered the first, and
// neither end waits for the other in between. out.data and in.buffer may be the same buffer:
// everything of out is sent before anything is received. *transferred is untouched on failure.
PairResult ScsiPassThroughPair(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                               std::uint32_t* transferred);

// The two requests one after the other through ScsiPassThrough: ScsiPassThroughPair where the
// transport has nothing better.
PairResult ScsiPassThroughInTurn(DeviceHandle handle, const DataOutRequest& out, const DataInRequest& in,
                                 std::uint32_t* transferred);

// ---- System half ---------------------------------------------------------------------------------

// A recursive, thread-owned mutex with a timed wait (Windows mutex semantics on every OS).
class DeviceMutex;
enum class MutexWait : std::uint8_t { kAcquired, kTimeout, kFailed };
inline constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFFu;

DeviceMutex* CreateDeviceMutex();                 // nullptr when it cannot be created
void DestroyDeviceMutex(DeviceMutex* mutex);       // nullptr is ignored
MutexWait LockDeviceMutex(DeviceMutex* mutex, std::uint32_t timeout_ms);
bool UnlockDeviceMutex(DeviceMutex* mutex);        // false unless the calling thread holds it

void SleepMilliseconds(std::uint32_t ms);
std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();

struct LocalTime {
  int day;     // 1..31
  int month;   // 1..12
  int hour;
  int minute;
  int second;
};
LocalTime CurrentLocalTime();

// The thread's last-error value (errno on POSIX, GetLastError on Windows), saved and restored
// around the trace so that logging never disturbs what a failed call left behind.
std::uint32_t SaveLastError();
void RestoreLastError(std::uint32_t value);

// The trace log file. LogFileExists is true only when the file exists and may be written (on
// POSIX: a regular file owned by the user, not a link). AppendLogLine opens the file for appending
// without creating it, writes the text (which ends in a newline) and closes it; failures are
// silent.
bool LogFileExists();
void AppendLogLine(std::string_view text);

// Write text to standard output or standard error as it stands (the trace's console lines).
void WriteStandardOutput(std::string_view text);
void WriteStandardError(std::string_view text);

// A deployment setting (QVSKF_...), or an environment value the platform needs (HOME,
// XDG_RUNTIME_DIR); nullopt when it is not set. On POSIX a process started setuid or setgid
// (AT_SECURE) sees none, and traces nothing.
std::optional<std::string> GetSetting(const char* name);

}  // namespace qvskf::platform

#endif  // QVSKF_PLATFORM_PLATFORM_H
