// Help texts, generated from the command table (apart from the fixed opening of the root text).
#include <fmt/format.h>

#include "cli/args.h"

namespace cli {

// The option part is padded to 22 columns so that the help texts line up. "--stack SLUG" is 12
// characters and gets ten spaces plus the separating one; an option longer than 22 is not cut but
// pushes its help to the right. Without help the text returns unpadded, so no line ends in blanks.
std::string flagLine(std::string_view name, bool takesValue, std::string_view metavar,
                     std::string_view help) {
  std::string option = fmt::format("--{}", name);
  if (takesValue) option += fmt::format(" {}", metavar);
  if (help.empty()) return option;
  return fmt::format("{:<22} {}", option, help);
}

namespace {

void appendFlags(std::string& out, const std::vector<FlagDef>& flags) {
  for (const auto& f : flags) out += "  " + flagLine(f.name, f.value, f.metavar, f.help) + "\n";
}

}  // namespace

std::string usageRoot() {
  // The command names in braces are typed by hand, while the list below comes from commandTable(),
  // so a new command has to be added in both places.
  std::string out =
      "usage: vmr [-h] [--version] [--base-url URL] [--token TOKEN] [--json]\n"
      "           [--stack SLUG] [--manifest PATH] [--env NAME] [-q]\n"
      "           {init,login,stack,plan,deploy,status,logs,rollback,destroy,secrets,tokens} ...\n"
      "\n"
      "Deploy Velmora Dorazi.\n\ncommands:\n";
  for (const auto& c : commandTable()) out += fmt::format("  {:<9} {}\n", c.name, c.summary);
  out += "\noptions:\n";
  appendFlags(out, globalFlags());
  out += "  --version  show the version and exit\n";
  out += "  -h, --help show this help and exit\n";
  return out;
}

std::string usageFor(const CommandDef& def, std::string_view commandPath) {
  std::string out = fmt::format("usage: vmr {} [options]", commandPath);
  if (!def.positionals.empty()) out += " " + def.positionals;
  if (!def.subcommands.empty()) {
    out += " {";
    for (std::size_t i = 0; i < def.subcommands.size(); ++i) {
      if (i > 0) out += ",";
      out += def.subcommands[i].name;
    }
    out += "}";
  }
  out += "\n\n";
  if (!def.summary.empty()) out += def.summary + "\n\n";
  if (!def.subcommands.empty()) {
    out += "commands:\n";
    for (const auto& s : def.subcommands) out += fmt::format("  {:<8} {}\n", s.name, s.summary);
    out += "\n";
  }
  out += "options:\n";
  // Global flags come before the command's own and nothing removes duplicates: a flag defined in
  // both lists is printed twice.
  appendFlags(out, globalFlags());
  appendFlags(out, def.flags);
  out += "  -h, --help show this help and exit\n";
  return out;
}

}  // namespace cli
