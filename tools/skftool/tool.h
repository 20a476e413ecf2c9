// tool.h - what every skftool command shares: the global options, the failures a command ends
// with (and their exit codes), and the output stream.
#ifndef SKFTOOL_TOOL_H
#define SKFTOOL_TOOL_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "skf.h"

namespace CLI {
class App;
}

namespace skftool {

using Bytes = std::vector<std::uint8_t>;

// Exit codes: the only three the tool uses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the library (or the key) refused or failed
inline constexpr int kExitUsage = 2;    // wrong invocation or unusable input

inline constexpr char kDefaultApplication[] = "DEFAULT_APP";

// Options given before or after the subcommand.
struct GlobalOptions {
  std::string key;       // --key: a name, label, serial number or path; empty: the only key attached
  std::string application = kDefaultApplication;
  std::string pin;       // --pin; empty: QVSKF_PIN, then a prompt
  bool verbose = false;  // the library's diagnostic lines go to standard error
  bool json = false;     // commands that print data print one JSON document instead
};

// A command that cannot go on. `exit_code` is kExitFailure or kExitUsage.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exit_code, const std::string& message) : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

[[noreturn]] inline void UsageError(const std::string& message) { throw ToolError(kExitUsage, message); }
[[noreturn]] inline void Failure(const std::string& message) { throw ToolError(kExitFailure, message); }

// "<what>: SAR_PIN_INCORRECT (0x0A000024)" as a failure (exit 1), a card status word with its
// meaning, then "; <hint>": the one given, else the code's own hint where there is one.
[[noreturn]] void LibraryFailure(const std::string& what, ULONG code, const std::string& hint = "");
// Throws LibraryFailure when code is not SAR_OK.
void Check(const std::string& what, ULONG code, const std::string& hint = "");

// The command chosen on the command line runs after parsing, outside the parser.
using Action = std::function<void()>;

// Each command group adds its subcommands to the tool; the chosen one stores its action.
void AddDeviceCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddApplicationCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddPinCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddFileCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddContainerCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddKeyCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddSignatureCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddCipherCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddSm4Command(CLI::App& app, GlobalOptions& options, Action& action);
void AddAdminCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddRequestCommand(CLI::App& app, GlobalOptions& options, Action& action);
void AddDigestCommands(CLI::App& app, GlobalOptions& options, Action& action);
void AddAgreementCommand(CLI::App& app, GlobalOptions& options, Action& action);
void AddFingerCommands(CLI::App& app, GlobalOptions& options, Action& action);

}  // namespace skftool

#endif  // SKFTOOL_TOOL_H
