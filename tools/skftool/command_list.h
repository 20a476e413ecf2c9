// command_list.h - `skftool --list-commands`: the command table as the parser holds it, for
// shell completion and manual pages made from it.
#ifndef SKFTOOL_COMMAND_LIST_H
#define SKFTOOL_COMMAND_LIST_H

#include <ostream>

namespace CLI {
class App;
}

namespace skftool {

// One line for the tool and one for each command and command group, depth first in the order of
// --help, each with three fields separated by a tab:
//   the command's words ("skftool", "skftool app", "skftool app create");
//   its options, separated by spaces, in the order declared: an option's names joined by commas
//   ("-k,--key"), with "=TYPE" when it takes a value ("-k,--key=TEXT", "--count=UINT"); a
//   positional argument as "<name>", or "[<name>]" when it may be left out;
//   its one-line description.
void PrintCommands(const CLI::App& app, std::ostream& out);

}  // namespace skftool

#endif  // SKFTOOL_COMMAND_LIST_H
