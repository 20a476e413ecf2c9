// stream.h - large inputs and outputs in pieces: a file (or standard input) read a piece at a
// time, never whole, with a progress bar on standard error when that is a terminal; and an output
// file (or standard output) written as the pieces come.
#ifndef SKFTOOL_STREAM_H
#define SKFTOOL_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tool.h"

namespace skftool {

class InputStream {
 public:
  // "-" is standard input. A file that cannot be opened is a usage error.
  explicit InputStream(const std::string& path);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Fills `buffer` as far as the input goes; the bytes read (fewer only at the end).
  std::size_t Read(std::span<std::uint8_t> buffer);
  std::uint64_t consumed() const { return consumed_; }

 private:
  void ShowProgress(bool done);

  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;  // a regular file, known to the outputs by its device and inode
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t size_ = 0;  // known for a regular file, else 0
  std::uint64_t consumed_ = 0;
  bool progress_ = false;
  int shown_percent_ = -1;
};

class OutputStream {
 public:
  // "" or "-" is standard output; a file is created with mode 0600 (or truncated). A regular file
  // that is an open InputStream's file (the same file, by any name) is a usage error, found
  // before anything is truncated. A regular file that is not closed with Close() (the command
  // failed part-way) is emptied and, unless the path is a link to it, removed; a pipe or a device
  // (/dev/stdout, /dev/null) is written and never removed.
  explicit OutputStream(const std::string& path);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  // Closes a file, reporting a failed write.
  void Close();

 private:
  // A failed command's output file: emptied, and removed when the path names it, not a link.
  void Discard();

  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace skftool

#endif  // SKFTOOL_STREAM_H
