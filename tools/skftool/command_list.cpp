// command_list.cpp - the command table, one line a command.
#include "command_list.h"

#include <CLI/CLI.hpp>

#include <string>

namespace skftool {
namespace {

// The kind of value an option takes: its type name without the checks added to it ("UINT" of
// "UINT:INT in [1 - 15]").
std::string ValueType(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const std::string base = type.substr(0, type.find_first_of(": "));
  return base.empty() ? "VALUE" : base;
}

std::string Describe(const CLI::Option& option) {
  if (!option.nonpositional()) {
    const std::string name = "<" + option.get_name() + ">";
    return option.get_required() ? name : "[" + name + "]";
  }
  std::string names;
  for (const std::string& s : option.get_snames()) names += (names.empty() ? "-" : ",-") + s;
  for (const std::string& l : option.get_lnames()) names += (names.empty() ? "--" : ",--") + l;
  if (option.get_items_expected_max() > 0) names += "=" + ValueType(option);
  return names;
}

void PrintCommand(const CLI::App& command, const std::string& path, std::ostream& out) {
  std::string options;
  for (const CLI::Option* option : command.get_options()) {
    options += (options.empty() ? "" : " ") + Describe(*option);
  }
  out << path << '\t' << options << '\t' << command.get_description() << '\n';
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    PrintCommand(*sub, path + " " + sub->get_name(), out);
  }
}

}  // namespace

void PrintCommands(const CLI::App& app, std::ostream& out) { PrintCommand(app, app.get_name(), out); }

}  // namespace skftool
