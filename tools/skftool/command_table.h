// command_table.h - skftool's commands and options as a table, for the shell completion that the
// build makes from it (`skftool --command-table`, not shown in the help).
#ifndef SKFTOOL_COMMAND_TABLE_H
#define SKFTOOL_COMMAND_TABLE_H

#include <ostream>

namespace CLI {
class App;
}

namespace skftool {

// The hidden option that prints the table.
inline constexpr char kCommandTableOption[] = "--command-table";

// One line per command, the tool itself first, each command before its subcommands:
//   PATH|SUBCOMMANDS|OPTIONS|VALUE-OPTIONS
// PATH is the command's words ("" for the tool itself, "file read"), SUBCOMMANDS its subcommands'
// names, OPTIONS the names of its options (-k --key ...), VALUE-OPTIONS those of them that take a
// value; lists are separated by spaces. Hidden options and positional arguments are left out.
void PrintCommandTable(const CLI::App& app, std::ostream& out);

}  // namespace skftool

#endif  // SKFTOOL_COMMAND_TABLE_H
