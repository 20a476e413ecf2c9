// bytes_io.h - the tool's input and output: files or the standard streams, hex text.
#ifndef SKFTOOL_BYTES_IO_H
#define SKFTOOL_BYTES_IO_H

#include <cstddef>
#include <ostream>
#include <span>
#include <string>

#include "tool.h"

namespace skftool {

// The tool's standard output (text).
std::ostream& Out();

// Reads a whole file, or standard input for "-"; more than `limit` bytes is a usage error.
Bytes ReadInput(const std::string& path, std::size_t limit);
// Writes bytes to a file (created with mode 0600 when new), or to standard output for "" or "-",
// through an OutputStream: a file that cannot be written whole is not left behind.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes);

std::string ToHex(std::span<const std::uint8_t> bytes);
// Hex digits, upper or lower case, nothing else; a usage error otherwise.
Bytes ParseHex(const std::string& text, const std::string& what);
// The IV of an SM4 mode given as --iv: 16 bytes (32 hex digits) for CBC, where it is needed;
// none for ECB. A usage error otherwise.
Bytes ParseSm4Iv(bool cbc, const std::string& hex);

}  // namespace skftool

#endif  // SKFTOOL_BYTES_IO_H
