// skftool - a command-line tool over the token library for the people who use the keys: list and
// inspect keys, manage applications, PINs, files and containers, make SM2 keys and certificates,
// sign, verify, encrypt and decrypt on the key, and SM4 on the host.
//
// Exit codes: 0 done, 1 the library or the key failed (the message names the result code),
// 2 wrong usage or unusable input.
#include <CLI/CLI.hpp>

#include <iostream>

#include "bytes_io.h"
#include "tool.h"

int main(int argc, char** argv) {
  using namespace skftool;
  GlobalOptions options;
  Action action;

  CLI::App app{"skftool: use and manage SKF keys through the token library", "skftool"};
  app.require_subcommand(1);
  app.fallthrough();  // the global options may follow the subcommand too
  app.add_option("-k,--key", options.key_path, "the key path (as `skftool list` shows it); default: the first key");
  app.add_option("-a,--app", options.application, "the application to open")->capture_default_str();
  app.add_option("--pin", options.pin,
                 "the PIN (visible to other users of this machine: prefer QVSKF_PIN or the prompt)");
  app.add_flag("-v,--verbose", options.verbose, "show the library's diagnostic lines on standard error");

  AddDeviceCommands(app, options, action);
  AddApplicationCommands(app, options, action);
  AddPinCommands(app, options, action);
  AddFileCommands(app, options, action);
  AddContainerCommands(app, options, action);
  AddKeyCommands(app, options, action);
  AddSignatureCommands(app, options, action);
  AddCipherCommands(app, options, action);
  AddSm4Command(app, options, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, Out(), std::cerr);
    return code == 0 ? kExitOk : kExitUsage;
  }
  SeparateOutput(options.verbose);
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
