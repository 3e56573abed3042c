// The command-line vocabulary (one static table), the parser and the help texts built from it.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct FlagDef {
  std::string name;  // without the leading "--"
  bool value = false;  // takes a value
  std::string metavar;
  std::string help;
};

struct CommandDef {
  std::string name;
  std::string summary;
  std::vector<FlagDef> flags;
  std::string positionals;  // shown in usage and in "requires" errors
  int minArgs = 0;
  int maxArgs = 0;
  std::vector<CommandDef> subcommands;  // non-empty for a group
};

// The options every command accepts, in help order.
const std::vector<FlagDef>& globalFlags();
// The commands in table order.
const std::vector<CommandDef>& commandTable();
// Every option name of the table and whether it takes a value.
const std::map<std::string, bool, std::less<>>& flagTakesValue();

// A parsed command line. Handlers read options only through has, isSet and value.
struct Parsed {
  std::string command;
  std::string subcommand;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> bools;
  bool help = false;
  bool version = false;
  const CommandDef* def = nullptr;
  const CommandDef* sub = nullptr;
  std::string commandPath;

  // The switch was given.
  bool has(std::string_view name) const;
  // The value option was given, even with an empty value.
  bool isSet(std::string_view name) const;
  // The option's value, or "" when it was not given.
  std::string value(std::string_view name) const;
};

// Errors are the bare texts; Run prints them after "error: ".
std::expected<Parsed, std::string> parseArgs(std::span<const std::string> args);
std::expected<void, std::string> validateFlags(const Parsed& parsed, const CommandDef& def);

std::string usageRoot();
// `def` is the selected subcommand, or the command when none was selected.
std::string usageFor(const CommandDef& def, std::string_view commandPath);
std::string flagLine(std::string_view name, bool takesValue, std::string_view metavar,
                     std::string_view help);

}  // namespace cli
