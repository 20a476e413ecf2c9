// keys.h - the keys attached, as `skftool list` shows them, and the one a command uses.
#ifndef SKFTOOL_KEYS_H
#define SKFTOOL_KEYS_H

#include <string>
#include <vector>

#include "tool.h"

namespace skftool {

// The key paths the library lists now.
std::vector<std::string> ListKeys();

// A key as listed: its path, its name (the file name of the path, without ".sock" for a
// virtual key), and what the key says of itself when it can be asked.
struct KeyEntry {
  std::string path;
  std::string name;
  std::string label;  // as the key holds it (not yet made printable); empty when unknown
  std::string serial;
  std::string state;  // "ready", "busy" (another program holds it), "no access"
                      // (this user may not open its node) or "gone"
};

std::string KeyName(const std::string& path);
// Connects briefly to read the label and serial number.
KeyEntry DescribeKey(const std::string& path);

// Why no key was found: the virtual-key directory that was searched, or why the library refuses
// it, and the USB keys.
std::string NoKeyMessage();

// The key a command uses: --key resolved as a path, a name, a serial number or a label. With no
// --key: the only key attached; with several, a usage error for a command that changes the key
// (`changes`), else the first, named on standard error.
struct ChosenKey {
  std::string path;
  bool guessed = false;  // chosen among several without --key
};
ChosenKey ChooseKey(const std::string& selector, bool changes);

// Connects to the key, telling a key another program holds from a path with no key behind it.
DEVHANDLE ConnectKey(const std::string& path);

}  // namespace skftool

#endif  // SKFTOOL_KEYS_H
