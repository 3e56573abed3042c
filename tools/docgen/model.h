// What the shell completions and the manual page need to know about the command line, read once
// from the parser's own table so the generated files cannot disagree with what vmr accepts.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args.h"

namespace docgen {

// How a shell should complete the value of an option.
enum class ValueKind { None, File, Directory, List };

struct Option {
  std::string name;  // without "--"
  bool takesValue = false;
  std::string metavar;
  std::string help;  // as in the help text; may be empty
  ValueKind kind = ValueKind::None;
  std::vector<std::string> choices;  // ValueKind::List: the words of a comma-separated value
};

// A place on the command line where a fixed set of options is accepted: the root (no command),
// a plain command, a group without its subcommand word, or a subcommand.
struct Scope {
  std::string command;     // empty at the root
  std::string subcommand;  // empty unless a subcommand was selected
  std::string summary;
  std::string positionals;
  std::vector<Option> options;  // global options first, then the scope's own, in table order
  std::vector<const cli::CommandDef*> children;  // the subcommands a group offers next
};

struct Model {
  std::vector<Option> globals;
  std::vector<Scope> scopes;               // root first, then commands and subcommands in table order
  std::vector<std::string> valueOptions;   // every option name that takes a value, sorted
  std::vector<std::string> groups;         // commands that have subcommands, in table order
};

// Fails when the table no longer has an option that the completions treat specially.
std::expected<Model, std::string> buildModel();

// A scope's key in generated scripts: "command:subcommand" (":" alone at the root).
std::string scopeKey(const Scope& scope);

// Generated texts. Each says it is generated and must not be edited by hand.
std::string bashCompletion(const Model& model);
std::string zshCompletion(const Model& model);
std::string fishCompletion(const Model& model);
std::expected<std::string, std::string> manualPage(const Model& model);

}  // namespace docgen
