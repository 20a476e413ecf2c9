// secret_args.cpp - secret option values out of the parser's reach.
#include "secret_args.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <set>
#include <string_view>

#include "secrets.h"

namespace skftool {
namespace {

// A stand-in starts with a byte nobody types in a PIN or key; the number is the value's place in
// the store.
constexpr char kStandInMark = '\x1F';

std::set<std::string>& SecretOptionNames() {
  static std::set<std::string> names;
  return names;
}

// The values taken out of the command line, until their options are parsed.
std::vector<Secret>& TakenValues() {
  static std::vector<Secret> values;
  return values;
}

std::string StandIn(std::size_t index) { return std::string(1, kStandInMark) + "secret" + std::to_string(index); }

// The value for a stand-in, moved out of the store; any other text as it is.
void Exchange(const std::string& parsed, std::string& target) {
  std::vector<Secret>& values = TakenValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (parsed == StandIn(i)) {
      WipeString(target);
      target = values[i].value();
      values[i].Wipe();
      return;
    }
  }
  target = parsed;
}

// Takes `value` (the bytes of an argument) into the store and overwrites it; returns its stand-in.
std::string Take(char* value) {
  std::vector<Secret>& values = TakenValues();
  const std::size_t length = std::strlen(value);
  std::string text(value, length);
  values.emplace_back(std::move(text));
  WipeString(text);  // moved from, a short value's bytes stay in it
  volatile char* p = value;
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
  return StandIn(values.size() - 1);
}

}  // namespace

CLI::Option* AddSecretOption(CLI::App* command, const std::string& name, std::string& target,
                             const std::string& description) {
  SecretOptionNames().insert(name);
  return command->add_option_function<std::string>(
      name, [&target](const std::string& parsed) { Exchange(parsed, target); }, description);
}

std::vector<std::string> TakeSecretArguments(int argc, char** argv) {
  const std::set<std::string>& names = SecretOptionNames();
  // One place for each argument: the store never moves its values once taken.
  TakenValues().reserve(static_cast<std::size_t>(argc));
  std::vector<std::string> arguments;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    // Looked at in place: a copy would be one more to wipe.
    const std::string_view word = argv[i];
    if (options_end || word == "--") {
      options_end = true;
      arguments.emplace_back(word);
      continue;
    }
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos && names.count(std::string(word.substr(0, equals))) > 0 &&
        equals + 1 < word.size()) {
      arguments.push_back(std::string(word.substr(0, equals + 1)) + Take(argv[i] + equals + 1));
      continue;
    }
    arguments.emplace_back(word);
    if (names.count(std::string(word)) > 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      ++i;
      arguments.push_back(Take(argv[i]));
    }
  }
  return arguments;
}

}  // namespace skftool
