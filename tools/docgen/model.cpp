/*
 * Turns the parser's command and flag tables into one Model of scopes, options and value-taking
 * names. Global flags are converted first because each scope starts with a copy of them. The root
 * scope, the commands and their subcommands follow, and only then are names checked, so a caller
 * gets either a complete model or the first error. Two small tables, keyed by option name, add the
 * completion hints that the parser's tables do not supply.
 */
#include "model.h"

#include "cli/commands/tokens.h"

#include <algorithm>
#include <map>

namespace docgen {

namespace {

// Options whose values are paths; everything else gets no value completion.
const std::map<std::string, ValueKind>& pathOptions() {
  static const std::map<std::string, ValueKind> kinds = {
      {"manifest", ValueKind::File},
      {"dir", ValueKind::Directory},
  };
  return kinds;
}

// Options whose value is a comma-separated list of fixed words.
const std::map<std::string, std::vector<std::string>>& listOptions() {
  static const std::map<std::string, std::vector<std::string>> lists = {
      {"scopes", {cli::kTokenScopes.begin(), cli::kTokenScopes.end()}},
  };
  return lists;
}

// The name alone selects the kind, so a flag called "dir" completes directories under whichever
// command it appears. The list lookup runs last and would win if a name were in both tables.
Option toOption(const cli::FlagDef& f) {
  Option o{f.name, f.value, f.metavar, f.help, ValueKind::None, {}};
  if (auto it = pathOptions().find(f.name); it != pathOptions().end()) o.kind = it->second;
  if (auto it = listOptions().find(f.name); it != listOptions().end()) {
    o.kind = ValueKind::List;
    o.choices = it->second;
  }
  return o;
}

Scope makeScope(const std::vector<Option>& globals, const std::string& command,
                const std::string& subcommand, const cli::CommandDef* def) {
  Scope s{command, subcommand, "", "", globals, {}};
  // A null def marks the root, which keeps just the global options; its caller adds the children.
  if (!def) return s;
  s.summary = def->summary;
  s.positionals = def->positionals;
  for (const auto& f : def->flags) s.options.push_back(toOption(f));
  // These are addresses of table entries, not copies, so the command table must outlive the model.
  for (const auto& sub : def->subcommands) s.children.push_back(&sub);
  return s;
}

// Lower-case letters, digits and inner hyphens: safe unquoted in every generated language.
bool plainWord(const std::string& w) {
  // "dry-run" passes; "-x", "x-" and an empty word do not.
  if (w.empty() || w.front() == '-' || w.back() == '-') return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::expected<Model, std::string> buildModel() {
  Model m;
  for (const auto& f : cli::globalFlags()) m.globals.push_back(toOption(f));

  m.scopes.push_back(makeScope(m.globals, "", "", nullptr));
  // back() is still the root here, so this must run before the next loop appends scopes.
  for (const auto& c : cli::commandTable()) m.scopes.back().children.push_back(&c);

  for (const auto& c : cli::commandTable()) {
    m.scopes.push_back(makeScope(m.globals, c.name, "", &c));
    if (!c.subcommands.empty()) m.groups.push_back(c.name);
    for (const auto& sub : c.subcommands) m.scopes.push_back(makeScope(m.globals, c.name, sub.name, &sub));
  }

  for (const auto& [name, takesValue] : cli::flagTakesValue())
    if (takesValue) m.valueOptions.push_back(name);
  std::sort(m.valueOptions.begin(), m.valueOptions.end());

  // Names go unquoted into shell case patterns and roff requests.
  for (const auto& s : m.scopes) {
    // An empty word is legitimate here: the root has neither, and a plain command or group has no
    // subcommand.
    for (const std::string* word : {&s.command, &s.subcommand})
      if (!word->empty() && !plainWord(*word)) return std::unexpected("command name not a plain word: " + *word);
    for (const auto& o : s.options)
      if (!plainWord(o.name)) return std::unexpected("option name not a plain word: " + o.name);
  }

  for (const auto& [name, words] : listOptions()) {
    auto it = cli::flagTakesValue().find(name);
    if (it == cli::flagTakesValue().end() || !it->second)
      return std::unexpected("option --" + name + " is no longer a value option of the command table");
    for (const auto& w : words)
      if (!plainWord(w)) return std::unexpected("list word not a plain word: " + w);
  }

  // A path option that vanished or stopped taking a value would silently lose its completion.
  for (const auto& [name, kind] : pathOptions()) {
    auto it = cli::flagTakesValue().find(name);
    if (it == cli::flagTakesValue().end() || !it->second)
      return std::unexpected("option --" + name + " is no longer a value option of the command table");
  }
  return m;
}

// Plain words hold no colon, so two different scopes cannot share a key; a command without a
// subcommand gives "name:".
std::string scopeKey(const Scope& scope) { return scope.command + ":" + scope.subcommand; }

}  // namespace docgen
