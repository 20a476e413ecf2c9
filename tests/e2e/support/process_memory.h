// process_memory.h - what a running process holds: its /proc files, and the writable mappings in
// which a byte string is found (for the tests that a secret is not left behind in memory).
#ifndef VKEY_E2E_PROCESS_MEMORY_H
#define VKEY_E2E_PROCESS_MEMORY_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The text of /proc/PID/NAME ("maps", "wchan", ...); empty when it cannot be read.
std::string ProcFile(pid_t pid, const char* name);

// The writable mappings of the process (heap, stacks, data, anonymous memory) that hold `needle`,
// as their lines of /proc/PID/maps, read through /proc/PID/mem. Mappings of a GiB or more are
// passed over: they are reservations (the address sanitizer's shadow memory, terabytes of it), not
// the program's heap or stack. Meant for another process: the reader's own buffers would hold the
// bytes it found. One line that says so when /proc/PID/mem cannot be opened.
std::vector<std::string> MappingsHolding(pid_t pid, std::string_view needle);

}  // namespace e2e

#endif  // VKEY_E2E_PROCESS_MEMORY_H
