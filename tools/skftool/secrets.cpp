// secrets.cpp - reading secrets without echo.
#include "secrets.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "bytes_io.h"

namespace skftool {
namespace {

constexpr std::size_t kMaxSecretLength = 256;

// The signals that end the program while the terminal's echo is off are caught for the prompt's
// time: the terminal is put back as it was, then the program ends by the signal as it would have.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t g_prompt_signal = 0;

extern "C" void OnPromptSignal(int signal_number) { g_prompt_signal = signal_number; }

bool HaveTerminal() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  termios state{};
  const bool have = tcgetattr(tty, &state) == 0;
  close(tty);
  return have;
}

// Reads one line from the terminal with echo off. Nothing when there is no terminal.
std::optional<Secret> Prompt(const char* prompt) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  const bool have_terminal = tcgetattr(tty, &saved) == 0;
  if (!have_terminal) {
    close(tty);
    return std::nullopt;
  }
  g_prompt_signal = 0;
  struct sigaction caught {};
  caught.sa_handler = OnPromptSignal;
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = 0;  // no restart: the read below returns at the signal
  struct sigaction previous[std::size(kPromptSignals)] = {};
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    sigaction(kPromptSignals[i], &caught, &previous[i]);
    if (previous[i].sa_handler == SIG_IGN) sigaction(kPromptSignals[i], &previous[i], nullptr);  // stays ignored
  }
  // Echo off before the prompt shows: whatever is typed after it is not shown.
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  quiet.c_lflag |= ICANON;
  tcsetattr(tty, TCSAFLUSH, &quiet);
  const std::string text = std::string(prompt) + ": ";
  (void)!write(tty, text.data(), text.size());
  std::string line;
  char c = 0;
  while (g_prompt_signal == 0) {
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    if (line.size() < kMaxSecretLength) line.push_back(c);
  }
  c = 0;
  tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!write(tty, "\n", 1);
  close(tty);
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
  if (const int signal_number = g_prompt_signal; signal_number != 0) {
    WipeString(line);
    (void)raise(signal_number);  // the handler the program had before: by default, the end of it
    return std::nullopt;
  }
  Secret secret(std::move(line));
  WipeString(line);  // moved from, a short line's bytes stay in it
  return secret;
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    other.Wipe();
  }
  return *this;
}

void WipeString(std::string& text) {
  text.resize(text.capacity());  // within the storage: no new allocation
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

bool SecretAvailable(const std::string& given, const char* env_name) {
  if (!given.empty()) return true;
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0') return true;
  return HaveTerminal();
}

void RequireSecrets(const std::string& command, std::initializer_list<NeededSecret> needed) {
  std::vector<const std::string*> missing;
  for (const NeededSecret& secret : needed) {
    if (!secret.available) missing.push_back(&secret.what);
  }
  if (missing.empty()) return;
  std::string message = command + " needs ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += i + 1 == missing.size() ? " and " : ", ";
    message += *missing[i];
  }
  UsageError(message + "; no terminal to ask on");
}

void Secret::Wipe() { WipeString(value_); }

Secret ReadSecret(std::string& given, const char* option_name, const char* env_name, const char* prompt,
                  bool confirm) {
  if (!given.empty()) {
    Secret secret(given);
    WipeString(given);
    return secret;
  }
  if (const char* value = std::getenv(env_name); value != nullptr && *value != '\0') return Secret(value);
  std::optional<Secret> first = Prompt(prompt);
  if (!first) {
    UsageError(std::string(prompt) + " needed: set " + env_name + ", run on a terminal, or give " + option_name);
  }
  if (confirm) {
    std::string repeat = std::string("Repeat ") + prompt;
    repeat[7] = static_cast<char>(std::tolower(static_cast<unsigned char>(repeat[7])));  // "Repeat new PIN"
    std::optional<Secret> again = Prompt(repeat.c_str());
    if (!again || again->value() != first->value()) UsageError("the two entries differ");
  }
  return std::move(*first);
}

namespace {

// The library takes PINs of 6 to 13 characters; anything else is refused before it is sent.
constexpr std::size_t kMinPinLength = 6;
constexpr std::size_t kMaxPinLength = 13;

Secret CheckedPin(Secret pin) {
  if (pin.value().size() < kMinPinLength || pin.value().size() > kMaxPinLength) {
    UsageError("a PIN has 6 to 13 characters");
  }
  return pin;
}

}  // namespace

void WipeBytes(Bytes& bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

DeviceKey ParseDeviceKey(const Secret& text, const char* what) {
  DeviceKey key{};
  if (text.value().size() == 2 * kDeviceKeyLength) {
    Bytes parsed = ParseHex(text.value(), what);
    std::copy(parsed.begin(), parsed.end(), key.begin());
    WipeBytes(parsed);
  } else if (text.value().size() == kDeviceKeyLength) {
    std::copy(text.value().begin(), text.value().end(), key.begin());
  } else {
    UsageError(std::string(what) + ": 32 hex digits or 16 characters");
  }
  return key;
}

void WipeDeviceKey(DeviceKey& key) {
  volatile std::uint8_t* p = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
}

Bytes ReadSm4Key(const std::string& key_file) {
  constexpr std::size_t kMaxKeyFile = 256;
  constexpr std::size_t kKeyLength = 16;
  std::string text;
  if (!key_file.empty()) {
    Bytes file = ReadInput(key_file, kMaxKeyFile);
    text.assign(file.begin(), file.end());
    WipeBytes(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  Secret secret = ReadSecret(text, "--key-file", "QVSKF_SM4_KEY", "SM4 key (32 hex digits)");
  if (secret.value().size() != 2 * kKeyLength) UsageError("an SM4 key is 32 hex digits");
  return ParseHex(secret.value(), "SM4 key");
}

Secret ReadPin(GlobalOptions& options, const char* prompt) {
  return CheckedPin(ReadSecret(options.pin, "--pin", "QVSKF_PIN", prompt));
}

Secret ReadNewPin(std::string& given, const char* option_name, const char* env_name, const char* prompt) {
  return CheckedPin(ReadSecret(given, option_name, env_name, prompt, true));
}

}  // namespace skftool
