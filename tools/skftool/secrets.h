// secrets.h - PINs and keys the user gives the tool: from an option, the environment or a
// prompt on the terminal (never echoed), wiped when dropped.
#ifndef SKFTOOL_SECRETS_H
#define SKFTOOL_SECRETS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "tool.h"

namespace skftool {

void WipeString(std::string& text);

// A secret string, wiped from memory when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) { WipeString(value); }
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  const std::string& value() const { return value_; }
  // The library's exports take non-const character pointers; they do not write through them.
  char* data() { return value_.data(); }
  void Wipe();

 private:
  std::string value_;
};

// Wipes a string in place, every byte of its storage (a string moved from keeps a short value's
// bytes there), and empties it.
void WipeString(std::string& text);

// Whether ReadSecret finds a secret without failing: given, in the environment variable, or a
// terminal to ask on.
bool SecretAvailable(const std::string& given, const char* env_name);
// A secret a command needs and where it comes from ("the new user PIN (add --user-pin or set
// QVSKF_USER_PIN)").
struct NeededSecret {
  bool available;
  std::string what;
};
// Before a command sends anything: a usage error that names, in one message, every secret of
// `command` that none of its sources can give ("app create needs A and B; no terminal to ask on").
void RequireSecrets(const std::string& command, std::initializer_list<NeededSecret> needed);

// A secret, from the first of: `given` (an option's value, which is then wiped), the environment
// variable `env_name`, a prompt on the terminal. `confirm` asks twice (new PINs). With none of
// them available, a usage error that names the option and the variable.
Secret ReadSecret(std::string& given, const char* option_name, const char* env_name, const char* prompt,
                  bool confirm = false);

// The PIN of the command: --pin, QVSKF_PIN, or "<prompt>: " on the terminal. A PIN of fewer than
// 6 or more than 13 characters is a usage error.
Secret ReadPin(GlobalOptions& options, const char* prompt);
// A new PIN (asked twice on the terminal), of 6 to 13 characters.
Secret ReadNewPin(std::string& given, const char* option_name, const char* env_name, const char* prompt);

// The device key of a fresh key, public (see the virtual key's factory image); used only when
// asked for (--factory-key).
inline constexpr char kFactoryDeviceKey[] = "1234567812345678";
inline constexpr std::size_t kDeviceKeyLength = 16;
using DeviceKey = std::array<std::uint8_t, kDeviceKeyLength>;
// A device key given as 32 hex digits or as its 16 characters; a usage error naming `what`
// otherwise.
DeviceKey ParseDeviceKey(const Secret& text, const char* what);
// Overwrites a device key.
void WipeDeviceKey(DeviceKey& key);

// An SM4 key, 32 hex digits: from the file `key_file` (when given), QVSKF_SM4_KEY or the prompt.
Bytes ReadSm4Key(const std::string& key_file);
// Overwrites bytes that held a secret.
void WipeBytes(Bytes& bytes);
// Wipes the bytes of a secret when it goes, on every way out of a command (a failed step
// included).
class WipedOnExit {
 public:
  explicit WipedOnExit(Bytes& bytes) : bytes_(bytes) {}
  ~WipedOnExit() { WipeBytes(bytes_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  Bytes& bytes_;
};

}  // namespace skftool

#endif  // SKFTOOL_SECRETS_H
