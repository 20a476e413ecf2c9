// skftool - a command-line tool over the token library for the people who use the keys: list and
// inspect keys, manage applications, PINs, files and containers, make SM2 keys, certificate
// requests and certificates, sign, verify, encrypt and decrypt on the key, and SM4 on the host.
//
// Exit codes: 0 done, 1 the library or the key failed (the message names the result code),
// 2 wrong usage or unusable input. Every message is one line on standard error starting
// "skftool: ".
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "bytes_io.h"
#include "command_list.h"
#include "secret_args.h"
#include "secrets.h"
#include "tool.h"

namespace {

using namespace skftool;

CLI::App* Subcommand(CLI::App* app, const std::string& name) {
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(name)) return sub;
  }
  return nullptr;
}

// The first word of the command line that names no command where one is expected: "frobnicate"
// in `skftool frobnicate`, "file frobnicate" in `skftool file frobnicate`. Empty when there is none.
std::string UnknownCommand(CLI::App& app, const std::vector<std::string>& arguments) {
  CLI::App* current = &app;
  std::string path;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") return {};
    if (word.size() > 1 && word[0] == '-') {
      if (word.find('=') != std::string::npos) continue;
      // An option that takes a value skips it, wherever the option was declared.
      for (CLI::App* owner = current; owner != nullptr; owner = owner->get_parent()) {
        const CLI::Option* option = owner->get_option_no_throw(word);
        if (option != nullptr) {
          if (option->get_items_expected_max() > 0) ++i;
          break;
        }
      }
      continue;
    }
    if (CLI::App* sub = Subcommand(current, word); sub != nullptr) {
      current = sub;
      path += (path.empty() ? "" : " ") + word;
      continue;
    }
    // A group of commands takes no other word.
    if (current->get_require_subcommand_min() > 0) {
      return path + (path.empty() ? "" : " ") + word;
    }
    return {};
  }
  return {};
}

// `--list-commands`, thrown from the parser to print the table once the options are known.
struct ListCommands {
  const CLI::App& app;
};

// Wipes a secret option's value when main returns, whether or not a command used it.
class WipedOnReturn {
 public:
  explicit WipedOnReturn(std::string& text) : text_(text) {}
  ~WipedOnReturn() { WipeString(text_); }
  WipedOnReturn(const WipedOnReturn&) = delete;
  WipedOnReturn& operator=(const WipedOnReturn&) = delete;

 private:
  std::string& text_;
};

// The library's console lines: on standard error with --verbose, else off, whatever the
// environment says (they must never reach what the tool prints on standard output).
void ChooseLibraryConsole(bool verbose) {
  if (verbose) {
    setenv("QVSKF_CONSOLE", "stderr", 1);
  } else {
    unsetenv("QVSKF_CONSOLE");
  }
}

}  // namespace

int main(int argc, char** argv) {
  GlobalOptions options;
  Action action;

  CLI::App app{"skftool: use and manage SKF keys through the token library", "skftool"};
  app.require_subcommand(1);
  app.fallthrough();  // the global options may follow the subcommand too
  app.set_version_flag("--version", "skftool " SKFTOOL_VERSION);
  app.add_option("-k,--key", options.key,
                 "the key: its name, label, serial number or path (as `skftool list` shows them); "
                 "default: the only key attached");
  app.add_option("-a,--app", options.application, "the application to open")->capture_default_str();
  AddSecretOption(&app, "--pin", options.pin,
                  "the PIN (taken out of the command line at the start, but until then visible to other users of "
                  "this machine, and kept in the shell's history: prefer QVSKF_PIN or the prompt)");
  app.add_flag("-v,--verbose", options.verbose, "show the library's diagnostic lines on standard error");
  app.add_flag("--json", options.json, "print what the command prints as one JSON document");
  app.add_flag_callback(
      "--list-commands", [&app] { throw ListCommands(app); },
      "print every command with its options, one a line (for completion and manual pages)");

  AddDeviceCommands(app, options, action);
  AddAdminCommands(app, options, action);
  AddApplicationCommands(app, options, action);
  AddPinCommands(app, options, action);
  AddFileCommands(app, options, action);
  AddContainerCommands(app, options, action);
  AddKeyCommands(app, options, action);
  AddRequestCommand(app, options, action);
  AddSignatureCommands(app, options, action);
  AddCipherCommands(app, options, action);
  AddDigestCommands(app, options, action);
  AddAgreementCommand(app, options, action);
  AddFingerCommands(app, options, action);
  AddSm4Command(app, options, action);

  // From here on only the stand-ins of secret options are in the arguments; the PIN the user gave
  // is wiped when the tool is done with it, or at the latest when main ends.
  const std::vector<std::string> arguments = TakeSecretArguments(argc, argv);
  const WipedOnReturn pin_wiped(options.pin);
  if (const std::string unknown = UnknownCommand(app, arguments); !unknown.empty()) {
    std::cerr << "skftool: unknown command '" << unknown << "' (skftool --help lists the commands)\n";
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // as the parser takes them
    app.parse(reversed);
  } catch (const ListCommands& list) {
    PrintCommands(list.app, Out());
    Out().flush();
    return kExitOk;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    std::cerr << "skftool: " << e.what() << " (--help shows the usage)\n";
    return kExitUsage;
  } catch (const ToolError& e) {
    std::cerr << "skftool: " << e.what() << '\n';
    return e.exit_code();
  }
  ChooseLibraryConsole(options.verbose);
  try {
    if (action) action();
    Out().flush();
    return kExitOk;
  } catch (const ToolError& e) {
    Out().flush();
    std::cerr << "skftool: " << e.what() << '\n';
    return e.exit_code();
  } catch (const std::exception& e) {
    Out().flush();
    std::cerr << "skftool: " << e.what() << '\n';
    return kExitFailure;
  }
}
