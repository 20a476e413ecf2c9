// secret_args.h - secrets given as options (--pin, --new-pin, --admin-pin, --user-pin,
// --devauth-key, --new-key). Their values are taken out of the command line before the parser
// sees it: the parser keeps copies of what it parses, and the argument area stays readable in the
// process (and in /proc/PID/cmdline) until it ends. Each value is held once, in the tool's own
// storage that is wiped when done, and the parser sees a stand-in for it.
#ifndef SKFTOOL_SECRET_ARGS_H
#define SKFTOOL_SECRET_ARGS_H

#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace skftool {

// Declares a secret option of `command` (a long name, "--pin"), as add_option would, bound to
// `target`: when the option is parsed, its stand-in is exchanged for the value.
CLI::Option* AddSecretOption(CLI::App* command, const std::string& name, std::string& target,
                             const std::string& description);

// The arguments for the parser: argv[1..] with the value of each secret option (`--pin VALUE`
// or `--pin=VALUE`, before any `--`) replaced by a stand-in. The value moves into the tool's
// storage and its bytes in argv are overwritten with zeros. Called once the options are declared.
std::vector<std::string> TakeSecretArguments(int argc, char** argv);

}  // namespace skftool

#endif  // SKFTOOL_SECRET_ARGS_H
