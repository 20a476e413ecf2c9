// gadget_configfs.cpp - making and removing the key's gadget in configfs.
#include "usb/gadget_configfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace vkey::usb {
namespace {

constexpr long kConfigfsMagic = 0x62656570;
constexpr std::size_t kUsbStringMax = 126;
constexpr char kLanguage[] = "0x409";
constexpr char kConfig[] = "c.1";

std::string Errno() { return std::strerror(errno); }

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAttribute(const std::string& path, const std::string& value, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + Errno();
    return false;
  }
  const ssize_t n = write(fd, value.data(), value.size());
  const int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    errno = saved;
    *error = "cannot write " + path + ": " + Errno();
    return false;
  }
  return true;
}

bool MakeDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + Errno();
    return false;
  }
  return true;
}

// The FunctionFS instance name of a key: names of up to 64 characters do not fit the instance
// names the kernel takes, so a hash (FNV-1a) of the key's name stands for it.
std::string InstanceName(const std::string& name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "qvskf-%08x", hash);
  return text;
}

// configfs under /sys/kernel/config with the gadget directory in it: mounted when it is not, and
// the gadget framework's module loaded when its directory is missing.
bool EnsureGadgetConfigfs(std::string* error) {
  const std::string gadgets = std::string(kConfigfsRoot) + "/usb_gadget";
  if (IsDirectory(gadgets)) return true;
  struct statfs fs {};
  if (statfs(kConfigfsRoot, &fs) != 0 || fs.f_type != kConfigfsMagic) {
    if (mount("configfs", kConfigfsRoot, "configfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      *error = std::string("cannot mount configfs at ") + kConfigfsRoot + ": " + Errno();
      return false;
    }
  }
  if (!IsDirectory(gadgets)) {
    char program[] = "modprobe";
    char module[] = "libcomposite";
    char* argv[] = {program, module, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (!IsDirectory(gadgets)) {
    *error = "no " + gadgets + ": this kernel has no USB gadget configfs (libcomposite)";
    return false;
  }
  return true;
}

// Removes a gadget directory and what configfs keeps in it, whoever made it.
void RemoveGadgetTree(const std::string& dir) {
  std::string ignored;
  (void)WriteAttribute(dir + "/UDC", "\n", &ignored);
  for (const std::string& config : List(dir + "/configs")) {
    const std::string path = dir + "/configs/" + config;
    for (const std::string& entry : List(path)) {
      struct stat st {};
      if (lstat((path + "/" + entry).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink((path + "/" + entry).c_str());
    }
    for (const std::string& language : List(path + "/strings")) rmdir((path + "/strings/" + language).c_str());
    rmdir(path.c_str());
  }
  for (const std::string& function : List(dir + "/functions")) rmdir((dir + "/functions/" + function).c_str());
  for (const std::string& language : List(dir + "/strings")) rmdir((dir + "/strings/" + language).c_str());
  rmdir(dir.c_str());
}

}  // namespace

std::string UsbString(const std::string& text, const std::string& fallback) {
  std::string out;
  for (char c : text) {
    if (out.size() == kUsbStringMax) break;
    out.push_back(c >= 0x20 && c < 0x7F ? c : '_');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? fallback : out;
}

Gadget::Gadget(const std::string& name, std::string mount_point)
    : gadget_dir_(std::string(kConfigfsRoot) + "/usb_gadget/skf-vkey-" + name),
      instance_(InstanceName(name)),
      mount_point_(std::move(mount_point)) {
  function_ = "ffs." + instance_;
}

Gadget::~Gadget() { Remove(); }

bool Gadget::Create(const GadgetStrings& strings, std::string* error) {
  if (!EnsureGadgetConfigfs(error)) return false;
  // Left by a run that was killed: its FunctionFS is still mounted and its gadget may be bound.
  umount2(mount_point_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  if (IsDirectory(gadget_dir_)) RemoveGadgetTree(gadget_dir_);
  if (IsDirectory(gadget_dir_)) {
    *error = "cannot remove the stale gadget " + gadget_dir_;
    return false;
  }
  created_ = true;
  const std::string english = gadget_dir_ + "/strings/" + kLanguage;
  const std::string config = gadget_dir_ + "/configs/" + kConfig;
  char id[8];
  bool ok = MakeDirectory(gadget_dir_, error);
  std::snprintf(id, sizeof id, "0x%04x", kGadgetVendorId);
  ok = ok && WriteAttribute(gadget_dir_ + "/idVendor", id, error);
  std::snprintf(id, sizeof id, "0x%04x", kGadgetProductId);
  ok = ok && WriteAttribute(gadget_dir_ + "/idProduct", id, error);
  ok = ok && WriteAttribute(gadget_dir_ + "/bcdDevice", "0x0100", error);
  ok = ok && WriteAttribute(gadget_dir_ + "/bcdUSB", "0x0200", error);
  ok = ok && MakeDirectory(english, error);
  ok = ok && WriteAttribute(english + "/manufacturer", strings.manufacturer, error);
  ok = ok && WriteAttribute(english + "/product", strings.product, error);
  ok = ok && WriteAttribute(english + "/serialnumber", strings.serial, error);
  ok = ok && MakeDirectory(config, error);
  ok = ok && WriteAttribute(config + "/MaxPower", "100", error);
  ok = ok && MakeDirectory(config + "/strings/" + kLanguage, error);
  ok = ok && WriteAttribute(config + "/strings/" + kLanguage + "/configuration", "Key", error);
  ok = ok && MakeDirectory(gadget_dir_ + "/functions/" + function_, error);
  if (ok && symlink((gadget_dir_ + "/functions/" + function_).c_str(), (config + "/" + function_).c_str()) != 0) {
    *error = "cannot add the function to " + config + ": " + Errno();
    ok = false;
  }
  if (!ok) return false;
  if (mkdir(mount_point_.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + mount_point_ + ": " + Errno();
    return false;
  }
  if (!IsDirectory(mount_point_)) {
    *error = mount_point_ + " exists and is not a directory; not touching it";
    return false;
  }
  if (mount(instance_.c_str(), mount_point_.c_str(), "functionfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    *error = "cannot mount the FunctionFS " + instance_ + " at " + mount_point_ + ": " + Errno();
    return false;
  }
  return true;
}

bool Gadget::ChooseUdc(const std::string& wanted, std::string* error) {
  const std::vector<std::string> udcs = List(kUdcClass);
  if (!wanted.empty()) {
    if (std::find(udcs.begin(), udcs.end(), wanted) == udcs.end()) {
      *error = "no UDC named " + wanted + " in " + kUdcClass;
      return false;
    }
    udc_ = wanted;
    return true;
  }
  if (udcs.empty()) {
    *error = std::string("no UDC in ") + kUdcClass + " (load dummy_hcd, or use a board with a USB device port)";
    return false;
  }
  udc_ = udcs.front();
  return true;
}

bool Gadget::Bind(std::string* error) {
  if (bound_) return true;
  if (!WriteAttribute(gadget_dir_ + "/UDC", udc_, error)) return false;
  bound_ = true;
  return true;
}

bool Gadget::Unbind(std::string* error) {
  if (!bound_) return true;
  if (!WriteAttribute(gadget_dir_ + "/UDC", "\n", error)) return false;
  bound_ = false;
  return true;
}

void Gadget::Remove() {
  if (!created_) return;
  std::string ignored;
  (void)Unbind(&ignored);
  umount2(mount_point_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  rmdir(mount_point_.c_str());
  RemoveGadgetTree(gadget_dir_);
  created_ = false;
}

}  // namespace vkey::usb
