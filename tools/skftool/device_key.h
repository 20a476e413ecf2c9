// device_key.h - the device key of the commands that need device authentication (devauth, devkey
// change, initcard, app create, app delete): one group of options for all of them. Each run of
// skftool is a new connection, so each of these commands authenticates itself.
#ifndef SKFTOOL_DEVICE_KEY_H
#define SKFTOOL_DEVICE_KEY_H

#include <string>

#include "secrets.h"

namespace CLI {
class App;
}

namespace skftool {

struct DeviceKeyOptions {
  std::string key;       // --devauth-key: 32 hex digits or the key's 16 characters
  std::string key_file;  // --devauth-key-file: a file holding the same
  bool factory = false;  // --factory-key: the public factory key of a fresh key
};

// Adds --devauth-key, --devauth-key-file and --factory-key (any one of them) to a command.
void AddDeviceKeyOptions(CLI::App* command, DeviceKeyOptions& options);

// The device key as a needed secret: whether an option, QVSKF_DEVAUTH_KEY or a terminal gives it,
// and what to add when none does.
NeededSecret DeviceKeyNeed(const DeviceKeyOptions& options);

// The device key's text: the factory key, the file's (without its line end), --devauth-key, QVSKF_DEVAUTH_KEY
// or the prompt "<prompt>: ".
Secret ReadDeviceKey(DeviceKeyOptions& options, const char* prompt);

}  // namespace skftool

#endif  // SKFTOOL_DEVICE_KEY_H
