/*
 * Feeds word lists to the command-line parser and compares the record it returns, then checks the
 * option table and the help text built from it. The parsing tests share a helper that expects
 * success, so they cover accepted command lines. Expected names, counts and columns follow the
 * program's real command table, so a change there has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.h"

namespace cli {
namespace {

Parsed parseOk(std::vector<std::string> args) {
  auto p = parseArgs(args);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(p.has_value()) << p.error();
  // After a failure the test goes on with an empty record, so callers must check the pointers in
  // it before following them.
  return p.value_or(Parsed{});
}

TEST(ParseArgs, CommandPathAndArgs) {
  // Options may stand before, between and after the command words. "staging" is used up as the
  // value of --env and so is not taken for the command.
  auto p = parseOk({"--env", "staging", "secrets", "-q", "delete", "API_KEY"});
  EXPECT_EQ(p.command, "secrets");
  EXPECT_EQ(p.subcommand, "delete");
  EXPECT_EQ(p.commandPath, "secrets delete");
  EXPECT_EQ(p.args, std::vector<std::string>{"API_KEY"});
  ASSERT_NE(p.def, nullptr);
  ASSERT_NE(p.sub, nullptr);
  EXPECT_EQ(p.def->name, "secrets");
  EXPECT_EQ(p.sub->name, "delete");
  EXPECT_EQ(p.value("env"), "staging");
  EXPECT_TRUE(p.has("quiet"));

  auto status = parseOk({"status"});
  EXPECT_EQ(status.commandPath, "status");
  EXPECT_TRUE(status.args.empty());
  EXPECT_EQ(status.sub, nullptr);
}

TEST(ParseArgs, OptionValues) {
  // An empty inline value is still "set".
  auto p = parseOk({"plan", "--stack="});
  // value() gives "" both for an empty value and for an option not given, so only isSet() can tell
  // them apart.
  EXPECT_TRUE(p.isSet("stack"));
  EXPECT_EQ(p.value("stack"), "");
  EXPECT_FALSE(p.isSet("env"));
  EXPECT_EQ(p.value("env"), "");

  // The word after a value option is its value whatever it looks like.
  auto s = parseOk({"secrets", "set", "K", "--value", "--json"});
  // --json was used up as the secret's value, so the switch of that name must stay off.
  EXPECT_EQ(s.value("value"), "--json");
  EXPECT_FALSE(s.has("json"));

  // The last occurrence wins; a value may contain "=".
  auto t = parseOk({"plan", "--token=a", "--token", "b=c"});
  EXPECT_EQ(t.value("token"), "b=c");

  // Switches may repeat; --quiet and -q are the same switch.
  auto q = parseOk({"--quiet", "deploy", "--wait", "--wait", "-q"});
  EXPECT_TRUE(q.has("quiet"));
  EXPECT_TRUE(q.has("wait"));
  EXPECT_FALSE(q.has("retry"));
}

TEST(ParseArgs, PositionalForms) {
  // "-", "" and everything after "--" are positional words.
  auto p = parseOk({"secrets", "set", "--", "-k"});
  // The "--" itself is dropped, and -k is kept as a word instead of being read as an option.
  EXPECT_EQ(p.args, std::vector<std::string>{"-k"});
  auto dash = parseOk({"stack", "show", "-"});
  EXPECT_EQ(dash.args, std::vector<std::string>{"-"});
  auto empty = parseOk({"stack", "show", ""});
  EXPECT_EQ(empty.args, std::vector<std::string>{""});
}

TEST(ParseArgs, HelpSkipsChecks) {
  auto p = parseOk({"logs", "--help", "--yes", "1", "2"});
  EXPECT_TRUE(p.help);
  EXPECT_EQ(p.commandPath, "logs");

  // "tokens" is accepted here without a subcommand because help was asked for, and `sub` stays
  // null.
  auto group = parseOk({"tokens", "-h"});
  EXPECT_TRUE(group.help);
  EXPECT_EQ(group.commandPath, "tokens");
  EXPECT_EQ(group.sub, nullptr);

  auto root = parseOk({"--help"});
  EXPECT_EQ(root.def, nullptr);

  auto version = parseOk({"--json", "--version"});
  EXPECT_TRUE(version.version);
  EXPECT_EQ(version.def, nullptr);
}

TEST(FlagTakesValue, CoversEveryOptionOfTheTable) {
  const auto& m = flagTakesValue();
  EXPECT_TRUE(m.at("base-url"));
  EXPECT_FALSE(m.at("json"));
  EXPECT_TRUE(m.at("repo-url"));
  EXPECT_TRUE(m.at("expires"));
  EXPECT_FALSE(m.at("yes"));
  EXPECT_FALSE(m.at("follow"));
  // Help and version are handled apart from the table, so neither may appear in the map.
  EXPECT_EQ(m.count("help"), 0u);
  EXPECT_EQ(m.count("version"), 0u);
  // 7 global + init 3 + deploy 4 + logs 1 + destroy 3 + stack create 2 + secrets set 1 +
  // tokens create 3, with "wait" shared by deploy and rollback.
  EXPECT_EQ(m.size(), 24u);
}

TEST(FlagLine, Padding) {
  // The option text is padded to 22 columns and one blank follows: "--json" has 6 characters, so
  // 17 blanks come before the help text.
  EXPECT_EQ(flagLine("json", false, "", "print machine-readable JSON"),
            "--json                 print machine-readable JSON");
  // Without help text there is no padding, so the line has no trailing blanks.
  EXPECT_EQ(flagLine("branch", true, "BRANCH", ""), "--branch BRANCH");
  // A longer option text is not cut and still gets its one blank.
  EXPECT_EQ(flagLine("a-very-long-option-name", true, "VALUE", "help"),
            "--a-very-long-option-name VALUE help");
  // With its dashes this option text has 20 characters, so two blanks fill the column and a third
  // separates it from the help.
  EXPECT_EQ(flagLine("exactly-twenty-two", false, "", "h"), "--exactly-twenty-two   h");
}

TEST(UsageFor, DestroyListsOwnOptionsAfterGlobalOnes) {
  const CommandDef* destroy = nullptr;
  for (const auto& c : commandTable())
    if (c.name == "destroy") destroy = &c;
  // Stops here if the table has no such command, before the pointer is followed.
  ASSERT_NE(destroy, nullptr);
  std::string text = usageFor(*destroy, "destroy");
  // One unbroken excerpt checks order as well as wording: --quiet ends the global options, the
  // command's own follow directly, and the help line, which is not padded, comes last.
  EXPECT_NE(text.find("  --quiet                suppress progress text\n"
                      "  --confirm VALUE        must equal STACK-ENVIRONMENT\n"
                      "  --resource NAME        remove one logical resource instead of the whole "
                      "environment\n"
                      "  --yes                  skip the interactive confirmation\n"
                      "  -h, --help show this help and exit\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("--version"), std::string::npos);
}

}  // namespace
}  // namespace cli
