// bytes_io.cpp - files, standard streams and hex.
#include "bytes_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <streambuf>

#include "secrets.h"
#include "stream.h"

namespace skftool {
namespace {

// A stream buffer over a descriptor: the tool's own standard output once descriptor 1 is the
// library's.
class DescriptorBuffer : public std::streambuf {
 public:
  void SetDescriptor(int fd) { fd_ = fd; }

 protected:
  // No put area is ever set, so single characters arrive here one by one. An eof argument carries
  // no character, and as nothing is held back it counts as success.
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return WriteAll(&c, 1) ? ch : traits_type::eof();
  }
  // All or nothing for the caller: a failure part way reports 0 even if some bytes already went
  // out, and the ostream then goes bad.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return WriteAll(s, static_cast<std::size_t>(n)) ? n : 0;
  }

 public:
  // write may take only part of the bytes, so the loop moves on by what was taken. An interrupted
  // call is repeated; a return of 0 counts as failure, or the loop could spin for ever.
  bool WriteAll(const char* p, std::size_t left) {
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = STDOUT_FILENO;
};

DescriptorBuffer& OutBuffer() {
  static DescriptorBuffer buffer;
  return buffer;
}

// The value of one digit, or -1 for any other character: 'c' gives 'c' - 'a' + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Built on first use around the one shared OutBuffer, so everything written through Out() follows
// the same descriptor.
std::ostream& Out() {
  static std::ostream stream(&OutBuffer());
  return stream;
}

Bytes ReadInput(const std::string& path, std::size_t limit) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) UsageError("cannot open " + path + ": " + std::strerror(errno));
  // What is read may be a secret (a key file, a private key): the read buffer is wiped, and no
  // copy is left behind in memory the vector gave up as it grew, whatever way this ends.
  Bytes data;
  Bytes chunk(8192);
  const WipedOnExit chunk_wiped(chunk);
  bool too_long = false;
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      const int error = errno;
      if (!standard_input) close(fd);
      WipeBytes(data);
      UsageError("cannot read " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    const std::size_t size = data.size() + static_cast<std::size_t>(n);
    // Tested before the piece is appended, so data never holds more than limit bytes. With a limit
    // of 100 and 60 bytes held, a read of 40 passes and one of 41 ends the loop.
    if (size > limit) {
      too_long = true;
      break;
    }
    // Growth is done by hand because a vector that reallocates frees its old storage unwiped.
    // Capacity at least doubles, up to limit: with a large limit and full reads it goes 8192,
    // 16384, 32768. As size is at most limit, the reserve covers it and the insert below never
    // reallocates.
    if (size > data.capacity()) {
      Bytes larger;
      larger.reserve(std::min(limit, std::max(size, 2 * data.capacity())));
      larger.assign(data.begin(), data.end());
      WipeBytes(data);
      data.swap(larger);
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  if (!standard_input) close(fd);
  if (too_long) {
    WipeBytes(data);
    UsageError((standard_input ? std::string("standard input") : path) + " is longer than " +
               std::to_string(limit) + " bytes");
  }
  return data;
}

void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes) {
  // As a streamed output: a file that cannot be written whole is not left behind.
  OutputStream output(path);
  output.Write(bytes);
  output.Close();
}

// High nibble first, in lower case: 0x3F becomes "3f".
std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

Bytes ParseHex(const std::string& text, const std::string& what) {
  // Checked before the loop, which reads digits in pairs and would otherwise take text[i + 1] past
  // the last digit.
  if (text.size() % 2 != 0) UsageError(what + ": an odd number of hex digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) UsageError(what + ": not hex digits");
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// An IV given with ECB is refused rather than ignored. The empty result for ECB is what callers
// get in place of an IV, so they must not read 16 bytes from it.
Bytes ParseSm4Iv(bool cbc, const std::string& hex) {
  constexpr std::size_t kBlock = 16;
  if (!cbc) {
    if (!hex.empty()) UsageError("ECB takes no IV");
    return {};
  }
  if (hex.empty()) UsageError("CBC needs --iv (32 hex digits)");
  Bytes iv = ParseHex(hex, "--iv");
  if (iv.size() != kBlock) UsageError("the IV is 16 bytes (32 hex digits)");
  return iv;
}

}  // namespace skftool
