// device_key.cpp - the device key options, shared by every command that needs device
// authentication.
#include "device_key.h"

#include <CLI/CLI.hpp>

#include "bytes_io.h"
#include "secret_args.h"

namespace skftool {
namespace {

// Offers a command three ways to give the device key that exclude each other, and turns the one
// used into a Secret. AddDeviceKeyOptions binds the options to the caller's struct, which must
// therefore outlive parsing. DeviceKeyNeed and ReadDeviceKey then read that struct: the factory
// flag comes first, then the file, then the option, variable or prompt.
constexpr char kDeviceKeyVariable[] = "QVSKF_DEVAUTH_KEY";
constexpr char kGroup[] = "Device authentication (one of)";

}  // namespace

void AddDeviceKeyOptions(CLI::App* command, DeviceKeyOptions& options) {
  auto* key = AddSecretOption(command, "--devauth-key", options.key,
                              "the device key: 32 hex digits or 16 characters (prefer QVSKF_DEVAUTH_KEY, the "
                              "file or the prompt)");
  auto* file = command->add_option("--devauth-key-file", options.key_file,
                                   "a file holding the device key (32 hex digits or 16 characters)");
  auto* factory =
      command->add_flag("--factory-key", options.factory, "the factory device key of a fresh key (public)");
  // Three pairs cover the three options, since CLI11 applies an exclusion in both directions.
  key->excludes(file);
  key->excludes(factory);
  file->excludes(factory);
  for (CLI::Option* option : {key, file, factory}) option->group(kGroup);
}

NeededSecret DeviceKeyNeed(const DeviceKeyOptions& options) {
  // A named file counts as available without being opened; a missing one shows up only in
  // ReadDeviceKey.
  return {options.factory || !options.key_file.empty() || SecretAvailable(options.key, kDeviceKeyVariable),
          "device authentication (add --devauth-key KEY, --devauth-key-file FILE or --factory-key, or set "
          "QVSKF_DEVAUTH_KEY)"};
}

Secret ReadDeviceKey(DeviceKeyOptions& options, const char* prompt) {
  if (options.factory) return Secret(kFactoryDeviceKey);
  if (options.key_file.empty()) return ReadSecret(options.key, "--devauth-key", kDeviceKeyVariable, prompt);
  constexpr std::size_t kMaxKeyFile = 256;
  Bytes file = ReadInput(options.key_file, kMaxKeyFile);
  const WipedOnExit file_wiped(file);
  std::string text(file.begin(), file.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Secret key(std::move(text));
  // A short string can keep its bytes after a move, so the source is wiped as well.
  WipeString(text);
  // Checked after the line ends are stripped, so a file holding just "\r\n" counts as empty.
  if (key.value().empty()) UsageError(options.key_file + " is empty");
  return key;
}

}  // namespace skftool
