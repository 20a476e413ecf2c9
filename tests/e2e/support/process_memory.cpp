// process_memory.cpp - reading another process's writable memory through /proc/PID/mem.
#include "support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace e2e {

// Streams the file to its end instead of asking for its size, which /proc reports as zero. A
// failed open inserts nothing, so the result is empty.
std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MappingsHolding(pid_t pid, std::string_view needle) {
  constexpr unsigned long kLargest = 1ul << 30;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::string> found;
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {"cannot open /proc/PID/mem"};
  std::istringstream maps(ProcFile(pid, "maps"));
  std::string line;
  // Sized for one piece plus the overlap: a 16-byte needle at offset 1048570 of a mapping crosses
  // the 1048576 edge, yet lies whole within the first read of 1048592 bytes.
  std::string bytes(kPiece + needle.size(), '\0');
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w' ||
        end - start >= kLargest) {
      continue;
    }
    // In pieces that overlap by the needle's length, so that none is missed at a piece's edge.
    for (unsigned long at = start; at < end; at += kPiece) {
      const std::size_t want = std::min<unsigned long>(kPiece + needle.size(), end - at);
      // The offset in /proc/PID/mem is the virtual address itself. Only the n bytes just read are
      // searched, because the buffer's tail may still hold an earlier piece; a failed read skips
      // to the next piece.
      const ssize_t n = pread(mem, bytes.data(), want, static_cast<off_t>(at));
      if (n > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)).find(needle) != std::string::npos) {
        found.push_back(line);
        // One hit is enough: each mapping is listed at most once.
        break;
      }
    }
  }
  close(mem);
  return found;
}

}  // namespace e2e
