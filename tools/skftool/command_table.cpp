// command_table.cpp - skftool's commands and options as a table (see command_table.h).
#include "command_table.h"

#include <CLI/CLI.hpp>

#include <string>

namespace skftool {
namespace {

// Walks a CLI11 command tree and writes one line for the tool and for each command that is not
// hidden. PrintCommandTable starts at the tool with an empty path; PrintCommand writes its own
// line and then recurses, so a parent comes before its children. AppendWord puts the space between
// list words, never at an end.
void AppendWord(std::string& list, const std::string& word) {
  if (!list.empty()) list += ' ';
  list += word;
}

void PrintCommand(const CLI::App& command, const std::string& path, std::ostream& out) {
  // An empty group marks a command as hidden. The recursion below uses this same list, so
  // everything under a hidden command is dropped with it.
  const std::vector<const CLI::App*> subcommands =
      command.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
  std::string names;
  for (const CLI::App* sub : subcommands) AppendWord(names, sub->get_name());
  std::string options;
  std::string value_options;
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_group().empty() || option->get_positional()) continue;
    std::string option_names;
    for (const std::string& name : option->get_snames()) AppendWord(option_names, "-" + name);
    for (const std::string& name : option->get_lnames()) AppendWord(option_names, "--" + name);
    if (option_names.empty()) continue;
    AppendWord(options, option_names);
    // A value option such as -k,--key adds "-k --key" to both lists; a flag expects 0 items and
    // stays out of this one.
    if (option->get_items_expected_max() > 0) AppendWord(value_options, option_names);
  }
  out << path << '|' << names << '|' << options << '|' << value_options << '\n';
  for (const CLI::App* sub : subcommands) {
    PrintCommand(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
}

}  // namespace

void PrintCommandTable(const CLI::App& app, std::ostream& out) { PrintCommand(app, "", out); }

}  // namespace skftool
