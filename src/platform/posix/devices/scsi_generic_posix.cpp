#include "platform/posix/devices/scsi_generic_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qvskf::platform::posix {
namespace {

// The key's identity as its INQUIRY data gives it (the same the Windows path text carries).
constexpr char kKeyVendor[] = "qvx";
// Both identity strings must stay in lower case with no outer blanks, because they are compared
// with what Normalised returns.
constexpr char kKeyProduct[] = "mass storage msd";
constexpr std::size_t kMaxCdbLength = 16;

std::vector<std::string> ListDirectory(const char* dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir);
  // A directory that cannot be opened gives an empty list, so the caller finds no keys there
  // rather than an error.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
  closedir(d);
  // readdir promises no order. The sort is by text, so sg10 comes before sg2.
  std::sort(names.begin(), names.end());
  return names;
}

// Without the padding INQUIRY strings carry, and in lower case.
std::string Normalised(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  text.erase(0, start);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Any failure gives an empty string, which matches neither identity, so the entry is passed over.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char text[128] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

bool IsScsiGenericName(const std::string& name) {
  // The size test is needed because all_of is true for an empty range: a bare "sg" would pass
  // without it.
  return name.size() > 2 && name.compare(0, 2, "sg") == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int SgIoIoctl(int fd, sg_io_hdr_t* io) { return ioctl(fd, SG_IO, io); }

std::vector<std::string> ScsiGenericKeyPaths(const char* sysfs_dir) {
  std::vector<std::string> paths;
  for (const std::string& name : ListDirectory(sysfs_dir)) {
    if (!IsScsiGenericName(name)) continue;
    const std::string device = std::string(sysfs_dir) + "/" + name + "/device/";
    if (Normalised(ReadSmallFile(device + "vendor")) == kKeyVendor &&
        Normalised(ReadSmallFile(device + "model")) == kKeyProduct) {
      paths.push_back("/dev/" + name);
    }
  }
  return paths;
}

std::optional<std::uint32_t> RequestBoundSeconds(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultRequestBoundSeconds;
  if (setting->empty() || setting->size() > 4) return std::nullopt;
  std::uint32_t seconds = 0;
  for (const char c : *setting) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (seconds == 0 || seconds > kMaxRequestBoundSeconds) return std::nullopt;
  return seconds;
}

unsigned SgIoTimeoutMs(std::span<const std::uint8_t> cdb, std::uint32_t timeout_s, std::uint32_t bound_s) {
  const bool finger_answer = cdb.size() >= 2 && cdb[0] == 0xFD && cdb[1] == 0x80;
  const std::uint32_t bound = finger_answer ? std::max(bound_s, kFingerAnswerBoundSeconds) : bound_s;
  // Both at most 3,600 s here, so the milliseconds fit SG_IO's unsigned int.
  return static_cast<unsigned>(std::min({timeout_s, bound, kMaxRequestBoundSeconds}) * 1000u);
}

bool ScsiGenericPassThrough(int fd, std::span<const std::uint8_t> cdb, DataDirection direction, std::uint8_t* buffer,
                            std::uint32_t length, std::uint32_t timeout_s, std::uint32_t bound_s,
                            std::uint32_t* transferred, SgIoFunction sg_io) {
  if (cdb.empty() || cdb.size() > kMaxCdbLength) return false;
  std::uint8_t command[kMaxCdbLength];
  std::memcpy(command, cdb.data(), cdb.size());
  std::uint8_t sense[kSenseSize] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = direction == DataDirection::kOut ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  io.cmd_len = static_cast<unsigned char>(cdb.size());
  io.cmdp = command;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.dxfer_len = length;
  io.dxferp = buffer;
  io.timeout = SgIoTimeoutMs(cdb, timeout_s, bound_s);
  if (sg_io(fd, &io) != 0) return false;
  // A CHECK CONDITION (or any other SCSI status), a host adapter or a driver error, a time-out
  // (host status DID_TIME_OUT, or DID_ABORT / DID_RESET after the kernel's recovery): failed.
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK || io.status != 0 || io.host_status != 0 || io.driver_status != 0) {
    return false;
  }
  if (io.resid < 0 || static_cast<std::uint32_t>(io.resid) > length) return false;
  const std::uint32_t residual = static_cast<std::uint32_t>(io.resid);
  // A command frame the device took only part of never reached the card whole.
  if (direction == DataDirection::kOut && residual != 0) return false;
  *transferred = length - residual;
  return true;
}

}  // namespace qvskf::platform::posix
