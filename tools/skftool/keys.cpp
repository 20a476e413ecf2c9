// keys.cpp - listing keys, choosing one, connecting to it.
#include "keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "result_codes.h"
#include "text.h"

namespace skftool {
namespace {

// Lists the attached keys, picks one from the user's text and connects to it, putting each failure
// into words. ChooseKey takes its paths from ListKeys and opens the keys through DescribeKey only
// when no path or name matches. ConnectKey opens a path and leaves the handle to its caller.
// PathExists and VirtualKeyDirectory do not find keys; they help to explain why one is missing or
// cannot be opened. Nothing is cached between calls, so a key may come or go between two steps.
constexpr char kSocketSuffix[] = ".sock";

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// The virtual-key directory as the library finds it.
std::string VirtualKeyDirectory(std::string* refused) {
  std::string dir;
  // Once set, this variable decides alone: an empty or relative value is refused, with no fall
  // back to the directories below. A relative XDG_RUNTIME_DIR, in contrast, is passed over.
  if (const char* setting = std::getenv("QVSKF_VKEY_DIR"); setting != nullptr) {
    dir = setting;
    if (dir.empty() || dir[0] != '/') {
      *refused = "QVSKF_VKEY_DIR is not an absolute path";
      return dir;
    }
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/qvskf";
  } else {
    dir = "/tmp/qvskf-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  // The link itself must be examined, not its target. That is also why trailing slashes were
  // removed: with one, lstat would follow the link and the S_ISLNK test could not see it.
  if (lstat(dir.c_str(), &st) != 0) {
    *refused = dir + " does not exist (no virtual key was started there)";
  } else if (S_ISLNK(st.st_mode)) {
    *refused = dir + " was refused: it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    *refused = dir + " was refused: it is not a directory";
  } else if (st.st_uid != geteuid()) {
    *refused = dir + " was refused: it belongs to user " + std::to_string(st.st_uid) + ", not to you";
  } else if ((st.st_mode & 077) != 0) {
    // Four octal digits and the terminator fit. Mode 0750, for example, is refused because 0750 &
    // 077 is 050.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *refused = dir + " was refused: group or others may use it (mode " + mode + "; chmod 700 it)";
  }
  return dir;
}

// Stops at the first zero byte or at the field's size, so a field filled to its end needs no
// terminator.
std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

std::vector<std::string> ListKeys() {
  // A key plugged in between the size query and the listing makes the list longer: ask again.
  constexpr int kAttempts = 3;
  // The loop has no end condition: a list that is still too small on the third attempt goes to
  // Check instead of round again.
  for (int attempt = 1;; ++attempt) {
    ULONG size = 0;
    Check("list keys", SKF_EnumDev(TRUE, nullptr, &size));
    std::vector<char> list(size + 2, '\0');  // room for the list's two terminators, whatever it holds
    // Passed in as the space available and read afterwards as the length of the list. The two
    // spare bytes are not counted in it.
    ULONG room = size;
    const ULONG rv = SKF_EnumDev(TRUE, list.data(), &room);
    if (rv == SAR_BUFFER_TOO_SMALL && attempt < kAttempts) continue;
    Check("list keys", rv);
    // The second call may report fewer bytes than the first. With size 40 and room 28, only 28 are
    // split.
    return SplitNameList(list, std::min(room, size));
  }
}

std::string KeyName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  const std::size_t n = std::strlen(kSocketSuffix);
  // "/run/x/card1.sock" gives "card1". A file named just ".sock" keeps its name, as the suffix
  // must be shorter than the name.
  if (name.size() > n && name.compare(name.size() - n, n, kSocketSuffix) == 0) name.resize(name.size() - n);
  return name;
}

KeyEntry DescribeKey(const std::string& path) {
  KeyEntry entry;
  entry.path = path;
  entry.name = KeyName(path);
  // The library takes a non-const char pointer, so it gets a copy.
  std::string text = path;
  DEVHANDLE device = nullptr;
  if (const ULONG rv = SKF_ConnectDev(text.data(), &device); rv != SAR_OK) {
    // Lack of permission is told by the result code; for any other failure, whether the path still
    // exists separates "busy" from "gone". Label and serial stay empty in all three cases.
    entry.state = rv == SAR_FILEERR ? "no access" : PathExists(path) ? "busy" : "gone";
    return entry;
  }
  DEVINFO info{};
  if (SKF_GetDevInfo(device, &info) == SAR_OK) {
    entry.label = Field(info.Label, sizeof info.Label);
    entry.serial = Field(info.SerialNumber, sizeof info.SerialNumber);
    entry.state = "ready";
  } else {
    entry.state = "not answering";
  }
  (void)SKF_DisConnectDev(device);
  return entry;
}

// VirtualKeyDirectory leaves the string empty when it finds nothing wrong with the directory, and
// this selects the wording.
std::string NoKeyMessage() {
  std::string refused;
  const std::string dir = VirtualKeyDirectory(&refused);
  if (refused.empty()) {
    return "no key found in " + dir + " (no running virtual key there) and no USB key plugged in";
  }
  return "no key found: " + refused + "; and no USB key plugged in";
}

// Matches go from cheap to costly: path, name, serial number, label. An earlier kind wins, so a
// key named "A1" is chosen over another whose label is "A1".
ChosenKey ChooseKey(const std::string& selector, bool changes) {
  ChosenKey chosen;
  if (!selector.empty() && selector.find('/') != std::string::npos) {
    chosen.path = selector;  // a path: connecting tells whether a key is there
    return chosen;
  }
  const std::vector<std::string> paths = ListKeys();
  if (selector.empty()) {
    if (paths.empty()) Failure(NoKeyMessage());
    chosen.path = paths.front();
    if (paths.size() > 1) {
      // A command that changes a key must not guess between several; one that only reads goes on
      // with the first and says so.
      if (changes) UsageError(std::to_string(paths.size()) + " keys attached: choose one with --key");
      chosen.guessed = true;
      std::cerr << "skftool: " << paths.size() << " keys attached, using " << Printable(KeyName(chosen.path)) << " ("
                << Printable(chosen.path) << "); choose one with --key\n";
    }
    return chosen;
  }
  for (const std::string& path : paths) {
    if (path == selector || KeyName(path) == selector) {
      chosen.path = path;
      return chosen;
    }
  }
  // A serial number, then a label: the keys are asked.
  std::vector<KeyEntry> entries;
  // This connects to each key in turn. One that cannot be opened still gets an entry, with no
  // serial number or label to match.
  for (const std::string& path : paths) entries.push_back(DescribeKey(path));
  for (const KeyEntry& e : entries) {
    if (!e.serial.empty() && e.serial == selector) {
      chosen.path = e.path;
      return chosen;
    }
  }
  // Labels need not be unique, so all matches are collected before deciding, where a name or
  // serial number takes the first match.
  std::vector<std::string> labelled;
  for (const KeyEntry& e : entries) {
    if (e.label == selector) labelled.push_back(e.path);
  }
  if (labelled.size() > 1) {
    UsageError(std::to_string(labelled.size()) + " keys have the label '" + Printable(selector) +
               "': choose one by name or serial number (skftool list)");
  }
  if (labelled.empty()) {
    if (paths.empty()) Failure("no key '" + Printable(selector) + "': " + NoKeyMessage());
    std::string names;
    for (const std::string& path : paths) names += (names.empty() ? "" : ", ") + Printable(KeyName(path));
    // A key another program holds cannot be asked: it may be the one meant.
    std::string busy;
    for (const KeyEntry& e : entries) {
      if (e.state == "busy") busy += (busy.empty() ? "" : ", ") + Printable(e.name);
    }
    if (!busy.empty()) busy = "; busy, so its serial number and label are unknown: " + busy;
    Failure("no key with the name, serial number or label '" + Printable(selector) + "' (attached: " + names + ")" +
            busy);
  }
  chosen.path = labelled.front();
  return chosen;
}

DEVHANDLE ConnectKey(const std::string& path) {
  // Looked at before and after the attempt: absent both times means a wrong path, present and then
  // absent means the key was pulled out during the call.
  const bool existed = PathExists(path);
  std::string text = path;
  DEVHANDLE device = nullptr;
  const ULONG rv = SKF_ConnectDev(text.data(), &device);
  if (rv == SAR_OK) return device;
  const bool exists = PathExists(path);
  const std::string what = "connect to " + Printable(path);
  if (!existed && !exists) Failure(what + ": no key at this path; `skftool list` shows the keys attached");
  if (existed && !exists) LibraryFailure(what, rv, "the key was pulled out");
  if (rv == SAR_FILEERR) {
    LibraryFailure(what, rv, "this user may not open " + Printable(path) +
                                 " for reading and writing; install the udev rule 70-qvskf.rules (it gives the "
                                 "key's node to the group plugdev), add the user to that group and plug the key in "
                                 "again (see porting.md)");
  }
  // The path exists and access was not the problem. If the library does not list it, an ordinary
  // file given to --key for instance, it is not reported as a busy key.
  const std::vector<std::string> listed = ListKeys();
  if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
    Failure(what + ": " + DescribeCode(rv) + "; not a key the library lists (`skftool list` shows them)");
  }
  LibraryFailure(what, rv, "another program holds this key (a key serves one program at a time)");
}

}  // namespace skftool
