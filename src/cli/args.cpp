/*
 * Turns raw arguments into a Parsed by checking them against one static table of commands and
 * options. The arguments are first split into plain words and options, using a flat map of all
 * option names, because the command may not be known yet when an option is met. The words then
 * select a command and perhaps a subcommand, and only after that are the options and the argument
 * count checked against that choice. Requests for help or the version return before those last
 * checks. The tables are built on first use and never change, so a Parsed can keep pointers into
 * them.
 */
#include "cli/args.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.h"
#include "support/version.h"

namespace cli {

const std::vector<FlagDef>& globalFlags() {
  // Each entry gives the name, whether a value follows, the placeholder for that value and the
  // help text, in the field order of FlagDef.
  static const std::vector<FlagDef> flags = {
      {"base-url", true, "URL", fmt::format("API origin ({} by default)", support::defaultOrigin)},
      {"token", true, "TOKEN", "Bearer token; prefer VELMORA_TOKEN in CI"},
      {"json", false, "", "print machine-readable JSON"},
      {"stack", true, "SLUG", "stack slug override"},
      {"manifest", true, "PATH", "manifest path (default velmora.yaml)"},
      {"env", true, "NAME", "environment name (default production)"},
      {"quiet", false, "", "suppress progress text"},
  };
  return flags;
}

const std::vector<CommandDef>& commandTable() {
  // The three items after the options are the positional text and the least and greatest argument
  // count. A group such as stack leaves them at "", 0, 0, because parseArgs then takes the limits
  // from the chosen subcommand.
  static const std::vector<CommandDef> table = {
      {"init",
       "Create a starter manifest and CI workflow.",
       {{"dir", true, "PATH", "directory to write into (default .)"},
        {"github", false, "", "Write a GitHub workflow."},
        {"gitea", false, "", "Write a Gitea workflow."}},
       "", 0, 0, {}},
      {"login", "Store an API token and base URL.", {}, "", 0, 0, {}},
      {"stack",
       "List, create, or show stacks.",
       {},
       "", 0, 0,
       {{"list", "List stacks.", {}, "", 0, 0, {}},
        {"create",
         "Create a stack.",
         {{"repo-url", true, "URL", ""}, {"branch", true, "BRANCH", ""}},
         "NAME", 1, 1, {}},
        {"show", "Show a stack.", {}, "STACK", 1, 1, {}}}},
      {"plan", "Show the changes a deploy would make.", {}, "", 0, 0, {}},
      {"deploy",
       "Deploy an environment.",
       {{"wait", false, "", "wait for the deployment to finish"},
        {"retry", false, "", "queue the same manifest and code again"},
        {"redeploy", false, "", "deploy the same commit again, for example after changing a secret"},
        {"force", false, "", "override the environment branch check"}},
       "", 0, 0, {}},
      {"status", "Show a deployment.", {}, "[DEPLOYMENT]", 0, 1, {}},
      {"logs",
       "Print deployment events.",
       {{"follow", false, "", "keep printing events until the deployment finishes"}},
       "DEPLOYMENT", 1, 1, {}},
      {"rollback",
       "Roll back a deployment.",
       {{"wait", false, "", "wait for the rollback deployment to finish"}},
       "DEPLOYMENT", 1, 1, {}},
      {"destroy",
       "Destroy an environment.",
       {{"confirm", true, "VALUE", "must equal STACK-ENVIRONMENT"},
        {"resource", true, "NAME", "remove one logical resource instead of the whole environment"},
        {"yes", false, "", "skip the interactive confirmation"}},
       "", 0, 0, {}},
      {"secrets",
       "Manage environment secrets.",
       {},
       "", 0, 0,
       {{"set", "Set a secret.",
         {{"value", true, "VALUE", "value; visible in process listings, prefer stdin"}},
         "KEY", 1, 1, {}},
        {"list", "List secret names.", {}, "", 0, 0, {}},
        {"delete", "Delete a secret.", {}, "KEY", 1, 1, {}}}},
      {"tokens",
       "Manage deploy tokens.",
       {},
       "", 0, 0,
       {{"create", "Create a deploy token.",
         {{"name", true, "NAME", ""}, {"scopes", true, "LIST", ""}, {"expires", true, "DURATION", ""}},
         "", 0, 0, {}},
        {"list", "List deploy tokens.", {}, "", 0, 0, {}},
        {"revoke", "Revoke a deploy token.", {}, "ID", 1, 1, {}}}},
  };
  return table;
}

namespace {

// Walks a command and its subcommands depth first. emplace keeps the first entry for a name, so an
// option shared by several commands, such as "wait" in deploy and rollback, must agree everywhere
// on whether it takes a value.
void collectFlags(const CommandDef& def, std::map<std::string, bool, std::less<>>& out) {
  for (const auto& f : def.flags) out.emplace(f.name, f.value);
  for (const auto& sub : def.subcommands) collectFlags(sub, out);
}

// The result points into `defs`, so the vector must outlive it and stay unchanged; the static
// table meets both conditions. Names match exactly, including case.
const CommandDef* findCommand(const std::vector<CommandDef>& defs, std::string_view name) {
  auto it = std::find_if(defs.begin(), defs.end(), [&](const CommandDef& d) { return d.name == name; });
  return it == defs.end() ? nullptr : &*it;
}

std::string join(std::span<const std::string> words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

// parseArgs needs this before it knows the command: in `--stack web deploy`, only the map tells
// that "web" is the value of --stack and not the command.
const std::map<std::string, bool, std::less<>>& flagTakesValue() {
  static const auto table = [] {
    std::map<std::string, bool, std::less<>> m;
    for (const auto& f : globalFlags()) m.emplace(f.name, f.value);
    for (const auto& c : commandTable()) collectFlags(c, m);
    return m;
  }();
  return table;
}

// Looks at switches only. An option with a value, such as --confirm, is stored in `values`, so
// has("confirm") is false even when it was given.
bool Parsed::has(std::string_view name) const { return bools.find(name) != bools.end(); }

bool Parsed::isSet(std::string_view name) const { return values.find(name) != values.end(); }

// A missing option and one given as `--env=` both yield ""; isSet tells them apart.
std::string Parsed::value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

std::expected<Parsed, std::string> parseArgs(std::span<const std::string> args) {
  Parsed p;
  std::vector<std::string> words;
  bool afterSeparator = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty string count as words, and so does everything after "--". This test
    // must stay ahead of the option tests, so that in `secrets set -- -h` the "-h" becomes the key
    // and not a request for help.
    if (afterSeparator || a == "-" || a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      afterSeparator = true;
      continue;
    }
    // Parsing goes on after help, because the words still to come decide which command the help is
    // about. A later unknown option is still an error.
    if (a == "-h" || a == "--help") {
      p.help = true;
      continue;
    }
    if (a == "-q") {
      p.bools["quiet"] = true;
      continue;
    }
    if (a == "--version") {
      p.version = true;
      continue;
    }
    // Short options cannot be combined: `-qh` matches neither -q nor -h and ends here.
    if (!a.starts_with("--")) return std::unexpected("unrecognized argument: " + a);

    std::string_view rest = std::string_view(a).substr(2);
    // Only the first "=" splits, so `--env=a=b` gives the name "env" and the value "a=b". Without
    // "=", `eq` is npos and substr takes the whole rest as the name.
    auto eq = rest.find('=');
    std::string name(rest.substr(0, eq));
    auto known = flagTakesValue().find(name);
    // This rejects only names that no command has. Whether the option fits the chosen command is
    // left to validateFlags.
    if (known == flagTakesValue().end()) return std::unexpected("unrecognized argument: " + a);
    if (known->second) {
      if (eq != std::string_view::npos) {
        // A repeated option overwrites the earlier value, so the last one wins.
        p.values[name] = std::string(rest.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: `--env --json` sets env to "--json"
        // and leaves the JSON switch off. The increment keeps the loop from reading the value
        // again as a word.
        p.values[name] = args[++i];
      } else {
        return std::unexpected(fmt::format("argument --{}: expected one argument", name));
      }
    } else {
      if (eq != std::string_view::npos)
        return std::unexpected(fmt::format("argument --{} does not take a value", name));
      p.bools[name] = true;
    }
  }

  // The version is tested before help, so it wins when both are given, and it accepts no words
  // beside it.
  if (p.version) {
    if (!words.empty()) return std::unexpected("unrecognized argument: --version");
    return p;
  }
  if (words.empty()) {
    // `def` is still null here, which marks help for the whole program and not for one command.
    if (p.help) return p;
    return std::unexpected("a command is required");
  }

  p.command = words[0];
  p.commandPath = p.command;
  p.def = findCommand(commandTable(), p.command);
  if (!p.def) return std::unexpected("unknown command " + support::quote(p.command));

  std::size_t firstArg = 1;
  if (!p.def->subcommands.empty()) {
    if (words.size() < 2) {
      // For a group with help but no subcommand, `def` is set and `sub` stays null.
      if (p.help) return p;
      return std::unexpected(fmt::format("a {} command is required", p.command));
    }
    p.subcommand = words[1];
    p.sub = findCommand(p.def->subcommands, p.subcommand);
    if (!p.sub)
      return std::unexpected(
          fmt::format("unknown {} command {}", p.command, support::quote(p.subcommand)));
    p.commandPath = p.command + " " + p.subcommand;
    firstArg = 2;
  }
  // The checks above guarantee at least `firstArg` words, so the range is valid and may be empty.
  p.args.assign(words.begin() + static_cast<std::ptrdiff_t>(firstArg), words.end());

  // Help skips the option and count checks, so `logs --help` works without the DEPLOYMENT that
  // logs otherwise requires.
  if (p.help) return p;

  const CommandDef& selected = p.sub ? *p.sub : *p.def;
  if (auto ok = validateFlags(p, selected); !ok) return std::unexpected(ok.error());
  auto count = static_cast<int>(p.args.size());
  if (count < selected.minArgs)
    return std::unexpected(fmt::format("{} requires {}", p.commandPath, selected.positionals));
  // The message lists only the surplus: `status 7 8 9` allows one argument and reports "8 9".
  if (count > selected.maxArgs)
    return std::unexpected(
        "unrecognized arguments: " +
        join(std::span(p.args).subspan(static_cast<std::size_t>(selected.maxArgs)), " "));
  return p;
}

// Catches options that exist in the table but belong to another command: `plan --wait` passes the
// name lookup in parseArgs and is refused here.
std::expected<void, std::string> validateFlags(const Parsed& parsed, const CommandDef& def) {
  auto accepted = [&](std::string_view name) {
    for (const auto& f : globalFlags())
      if (f.name == name) return true;
    for (const auto& f : def.flags)
      if (f.name == name) return true;
    return false;
  };
  std::vector<std::string> bad;
  for (const auto& [name, _] : parsed.values)
    if (!accepted(name)) bad.push_back("--" + name);
  for (const auto& [name, _] : parsed.bools)
    if (!accepted(name)) bad.push_back("--" + name);
  if (bad.empty()) return {};
  // Each map is sorted, but values come before switches. Sorting again gives one order: `plan
  // --scopes x --follow` reports "--follow --scopes".
  std::sort(bad.begin(), bad.end());
  return std::unexpected("unrecognized arguments: " + join(bad, " "));
}

}  // namespace cli
