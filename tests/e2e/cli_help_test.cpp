// The front end seen from outside: the real binary's version, help texts and parse errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/version.h"

namespace {

// Runs the built binary with `args` after its own path, which has to come first as the program to
// start. The result holds the exit code and both output streams separately, so tests can also
// check that one of them stayed empty.
testutil::ProcessResult vmr(std::vector<std::string> args) {
  args.insert(args.begin(), VMR_BINARY);
  return testutil::runProcess(args);
}

// Spliced into each full help text compared below, so a changed global option is edited once. The
// origin comes from the build's own constant, which keeps the text right for a build configured
// with another one.
const std::string kGlobalOptions =
    "  --base-url URL         API origin (" + std::string(support::defaultOrigin) +
    " by default)\n"
    "  --token TOKEN          Bearer token; prefer VELMORA_TOKEN in CI\n"
    "  --json                 print machine-readable JSON\n"
    "  --stack SLUG           stack slug override\n"
    "  --manifest PATH        manifest path (default velmora.yaml)\n"
    "  --env NAME             environment name (default production)\n"
    "  --quiet                suppress progress text\n";

// Must stay below kGlobalOptions: both are built at start-up in the order they are defined, and
// this one copies the other.
const std::string kRootUsage =
    "usage: vmr [-h] [--version] [--base-url URL] [--token TOKEN] [--json]\n"
    "           [--stack SLUG] [--manifest PATH] [--env NAME] [-q]\n"
    "           {init,login,stack,plan,deploy,status,logs,rollback,destroy,secrets,tokens} ...\n"
    "\n"
    "Deploy Velmora Dorazi.\n"
    "\n"
    "commands:\n"
    "  init      Create a starter manifest and CI workflow.\n"
    "  login     Store an API token and base URL.\n"
    "  stack     List, create, or show stacks.\n"
    "  plan      Show the changes a deploy would make.\n"
    "  deploy    Deploy an environment.\n"
    "  status    Show a deployment.\n"
    "  logs      Print deployment events.\n"
    "  rollback  Roll back a deployment.\n"
    "  destroy   Destroy an environment.\n"
    "  secrets   Manage environment secrets.\n"
    "  tokens    Manage deploy tokens.\n"
    "\n"
    "options:\n" +
    kGlobalOptions +
    "  --version  show the version and exit\n"
    "  -h, --help show this help and exit\n";

TEST(CliHelp, VersionPrintsProgramVersion) {
  // The second case shows that --version wins when --help is given too.
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--help"}}) {
    auto r = vmr(args);
    EXPECT_EQ(r.exitCode, 0);
    // The number is written out here and not taken from support::programVersion, so a version
    // change must be made here as well.
    EXPECT_EQ(r.out, "vmr 1.0.5\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliHelp, RootHelp) {
  // The third case shows that a global option before --help does not get in the way.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-q", "--help"}}) {
    auto r = vmr(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kRootUsage);
    EXPECT_EQ(r.err, "");
  }
}

// Usage errors exit with 2 and write to standard error only, whereas requested help exits with 0
// and goes to standard output.
TEST(CliHelp, NoArgumentsIsAnError) {
  auto r = vmr({});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: a command is required\nRun `vmr --help` for usage.\n");
}

TEST(CliHelp, DeployHelpRunsNothing) {
  // An option the command would refuse is not checked under --help.
  auto r = vmr({"deploy", "--help", "--yes"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "usage: vmr deploy [options]\n"
            "\n"
            "Deploy an environment.\n"
            "\n"
            "options:\n" +
                kGlobalOptions +
                "  --wait                 wait for the deployment to finish\n"
                "  --retry                queue the same manifest and code again\n"
                "  --redeploy             deploy the same commit again, for example after "
                "changing a secret\n"
                "  --force                override the environment branch check\n"
                "  -h, --help show this help and exit\n");
}

TEST(CliHelp, GroupHelp) {
  auto r = vmr({"stack", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "usage: vmr stack [options] {list,create,show}\n"
            "\n"
            "List, create, or show stacks.\n"
            "\n"
            "commands:\n"
            "  list     List stacks.\n"
            "  create   Create a stack.\n"
            "  show     Show a stack.\n"
            "\n"
            "options:\n" +
                kGlobalOptions + "  -h, --help show this help and exit\n");
}

// NAME is missing here, yet help is printed without an error: the check for required arguments
// does not apply once help is asked for.
TEST(CliHelp, SubcommandHelp) {
  auto r = vmr({"stack", "create", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "usage: vmr stack create [options] NAME\n"
            "\n"
            "Create a stack.\n"
            "\n"
            "options:\n" +
                kGlobalOptions +
                "  --repo-url URL\n"
                "  --branch BRANCH\n"
                "  -h, --help show this help and exit\n");
}

// Compares only the beginning of each text, so option lists can change without touching this test.
// Brackets mark an optional positional: status can do without DEPLOYMENT, while logs requires it.
TEST(CliHelp, PositionalsInUsageLine) {
  auto logs = vmr({"logs", "--help"});
  EXPECT_TRUE(logs.out.starts_with("usage: vmr logs [options] DEPLOYMENT\n\nPrint deployment events.\n"))
      << logs.out;
  // --help before the command still selects that command's help, not the root text.
  auto status = vmr({"--help", "status"});
  EXPECT_TRUE(status.out.starts_with("usage: vmr status [options] [DEPLOYMENT]\n")) << status.out;
  auto secrets = vmr({"secrets", "--help"});
  EXPECT_TRUE(secrets.out.starts_with("usage: vmr secrets [options] {set,list,delete}\n"))
      << secrets.out;
}

struct ParseErrorCase {
  std::vector<std::string> args;
  // Only the part between "error: " and the line that points to --help; the loop below adds both.
  std::string message;
};

// Two kinds of refusal differ in wording. An option that is not known at all is reported alone, as
// "unrecognized argument: -x". Options the command does not take, and surplus positionals, are
// collected under "unrecognized arguments:". There the options come out in alphabetical order and
// without their values, so "--yes --confirm x --follow" becomes "--confirm --follow --yes", while
// positionals keep the order given.
TEST(CliParseErrors, ExactTextHintAndExitCode) {
  // Some rows pin down finer rules: command names are case-sensitive, an unknown name is quoted
  // with tab, quote and backslash escaped, and after "--" even --help counts as a positional.
  // --help does not hide an unknown option such as --bogus, though DeployHelpRunsNothing shows
  // that it does hide --yes.
  const std::vector<ParseErrorCase> cases = {
      {{}, "a command is required"},
      {{"-q"}, "a command is required"},
      {{"deploy", "--version"}, "unrecognized argument: --version"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"Deploy"}, "unknown command \"Deploy\""},
      {{"stack"}, "a stack command is required"},
      {{"stack", "remove"}, "unknown stack command \"remove\""},
      {{"stack", "t\tab\"q\\"}, "unknown stack command \"t\\tab\\\"q\\\\\""},
      {{"-x"}, "unrecognized argument: -x"},
      {{"deploy", "-1"}, "unrecognized argument: -1"},
      {{"deploy", "--nope=1"}, "unrecognized argument: --nope=1"},
      {{"deploy", "--token"}, "argument --token: expected one argument"},
      {{"deploy", "--json=yes"}, "argument --json does not take a value"},
      {{"deploy", "--follow", "--yes"}, "unrecognized arguments: --follow --yes"},
      {{"deploy", "--yes", "--confirm", "x", "--follow"},
       "unrecognized arguments: --confirm --follow --yes"},
      {{"logs"}, "logs requires DEPLOYMENT"},
      {{"secrets", "set"}, "secrets set requires KEY"},
      {{"logs", "1", "2", "3"}, "unrecognized arguments: 2 3"},
      {{"plan", "extra"}, "unrecognized arguments: extra"},
      {{"deploy", "--", "--help"}, "unrecognized arguments: --help"},
      {{"deploy", "--help", "--bogus"}, "unrecognized argument: --bogus"},
      {{"tokens", "create", "--value", "x"}, "unrecognized arguments: --value"},
  };
  for (const auto& c : cases) {
    auto r = vmr(c.args);
    // The checks do not stop the loop, so the label tells which row failed. Brackets keep
    // arguments apart even when one contains white space.
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    EXPECT_EQ(r.exitCode, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "error: " + c.message + "\nRun `vmr --help` for usage.\n") << label;
  }
}

}  // namespace
