// stream.cpp - inputs and outputs in pieces.
#include "stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bytes_io.h"

namespace skftool {
namespace {

constexpr int kBarWidth = 40;

struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// The regular files the open inputs read, so that no output truncates one of them.
std::vector<FileIdentity>& OpenInputs() {
  static std::vector<FileIdentity> inputs;
  return inputs;
}

bool IsOpenInput(const struct stat& st) {
  for (const FileIdentity& input : OpenInputs()) {
    if (input.device == st.st_dev && input.inode == st.st_ino) return true;
  }
  return false;
}

}  // namespace

InputStream::InputStream(const std::string& path) : path_(path) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) UsageError("cannot open " + path + ": " + std::strerror(errno));
    owned_ = true;
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    regular_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    OpenInputs().push_back({device_, inode_});
  }
  // A bar only where someone watches, and only for an input big enough to take a while.
  constexpr std::uint64_t kBarFrom = std::uint64_t{4} << 20;
  progress_ = size_ >= kBarFrom && isatty(STDERR_FILENO) == 1;
}

InputStream::~InputStream() {
  if (regular_) {
    std::vector<FileIdentity>& inputs = OpenInputs();
    for (auto it = inputs.begin(); it != inputs.end(); ++it) {
      if (it->device == device_ && it->inode == inode_) {
        inputs.erase(it);
        break;
      }
    }
  }
  if (owned_) close(fd_);
}

std::size_t InputStream::Read(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      UsageError("cannot read " + (path_ == "-" ? std::string("standard input") : path_) + ": " + std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  consumed_ += filled;
  if (progress_) ShowProgress(filled < buffer.size());
  return filled;
}

void InputStream::ShowProgress(bool done) {
  const int percent = size_ == 0 ? 100 : static_cast<int>(consumed_ * 100 / size_);
  if (percent == shown_percent_ && !done) return;
  shown_percent_ = percent;
  const int filled = percent * kBarWidth / 100;
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", kBarWidth - filled, "",
               percent);
  if (done) std::fputc('\n', stderr);
  std::fflush(stderr);
}

OutputStream::OutputStream(const std::string& path) : path_(path) {
  struct stat st {};
  if (path.empty() || path == "-") {
    Out().flush();
    fd_ = STDOUT_FILENO;
    // Standard output appended to the input file (`>> input`) would feed the input for ever.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && IsOpenInput(st)) {
      UsageError("standard output is the input file: write to another file");
    }
    return;
  }
  // Not truncated on opening: it may be the file being read.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) UsageError("cannot create " + path + ": " + std::strerror(errno));
  owned_ = true;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    if (IsOpenInput(st)) {
      close(fd_);
      fd_ = -1;
      UsageError("the output file " + path + " is the input: write to another file");
    }
    regular_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (ftruncate(fd_, 0) != 0) {
      const int error = errno;
      close(fd_);
      fd_ = -1;
      UsageError("cannot create " + path + ": " + std::strerror(error));
    }
  }
}

OutputStream::~OutputStream() {
  // Not closed: the command failed part-way, and a partial output file would pass for a whole one.
  if (owned_ && fd_ >= 0) Discard();
}

void OutputStream::Discard() {
  if (fd_ >= 0) {
    if (regular_) (void)!ftruncate(fd_, 0);  // nothing of the output stays, whatever the path leads to
    close(fd_);
    fd_ = -1;
  }
  if (!regular_) return;  // a pipe or a device: never removed
  // The path itself, not a link to the file (whose target stays, empty) nor a file put there since.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

void OutputStream::Write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      Failure("cannot write " + (owned_ ? path_ : std::string("standard output")) + ": " + std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void OutputStream::Close() {
  if (!owned_ || fd_ < 0) return;
  const int rc = close(fd_);
  const int error = errno;
  fd_ = -1;
  if (rc != 0) {
    Discard();
    Failure("cannot write " + path_ + ": " + std::strerror(error));
  }
}

}  // namespace skftool
