/*
 * Checks how the service address, token and stack are settled from options, stored credentials and
 * the manifest, and which error wins when something is absent. The fixture points HOME at a
 * temporary directory, since both the credentials file and `~` in a manifest path are found
 * through it, and clears the variables that could supply a token or address. Tests write
 * credentials with `store` and pass command words to `run`, which parses them and calls lookup.
 * The environment belongs to the whole process, so it is saved first and restored afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "support/test_util.h"

namespace cli {
namespace {

// std::get throws when the failure is of another kind, which fails the test.
CliError cliError(const Failure& f) { return std::get<CliError>(f); }

// A parse error is recorded and the test goes on with an empty Parsed. The error is read only when
// the check fails, as gtest evaluates the streamed part only then.
Parsed parsed(std::vector<std::string> args) {
  auto p = parseArgs(args);
  EXPECT_TRUE(p.has_value()) << p.error();
  return p.value_or(Parsed{});
}

// A temporary home with credentials and a manifest beside it; the environment comes back after.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are copied before anything is set, since setenv may invalidate what getenv
    // returned. nullopt keeps "unset" apart from "set but empty".
    for (const char* name : {"HOME", "VELMORA_TOKEN", "VELMORA_BASE_URL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.str().c_str(), 1);
    ::unsetenv("VELMORA_TOKEN");
    ::unsetenv("VELMORA_BASE_URL");
    testutil::writeFile(home_ / "velmora.yaml", "version: 1\nstack: from-manifest\n");
  }
  // Variables that were unset are removed again, not left empty. This also brings HOME back after
  // the test that unsets it.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void store(const std::string& json) {
    testutil::writeFile(home_.path() / ".config" / "velmora" / "credentials.json", json);
  }
  Result<Target> run(std::vector<std::string> args) {
    auto p = parsed(std::move(args));
    return lookup(out_, p);
  }

  testutil::TempDir home_{"vmr-lookup"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  StringReader in_;
  StringWriter stdout_, err_;
  // Built from the three streams, so it has to be declared after them.
  Output out_{in_, stdout_, err_};
};

// The order is --stack, then the stored stack, then the manifest. The manifest names a stack
// throughout; it is used only while the first credentials file has none, and "stored" replaces it
// after the second.
TEST_F(LookupTest, StackSources) {
  store(R"({"base_url": "https://s.example.com", "token": "t"})");
  auto fromManifest = run({"secrets", "list", "--manifest", "~/velmora.yaml"});
  ASSERT_TRUE(fromManifest.has_value()) << cliError(fromManifest.error()).message;
  EXPECT_EQ(fromManifest->stack, "from-manifest");
  EXPECT_EQ(fromManifest->settings.BaseURL, "https://s.example.com");
  EXPECT_EQ(fromManifest->settings.Token, "t");

  auto fromOption = run({"secrets", "list", "--manifest", "~/velmora.yaml", "--stack", "opt"});
  ASSERT_TRUE(fromOption.has_value());
  EXPECT_EQ(fromOption->stack, "opt");

  store(R"({"base_url": "https://s.example.com", "token": "t", "stack": "stored"})");
  auto fromStore = run({"secrets", "list", "--manifest", "~/velmora.yaml"});
  ASSERT_TRUE(fromStore.has_value());
  EXPECT_EQ(fromStore->stack, "stored");
}

TEST_F(LookupTest, Errors) {
  // No token at all: authentication is judged before the stack.
  auto noToken = run({"secrets", "list", "--manifest", "~/missing.yaml"});
  ASSERT_FALSE(noToken.has_value());
  EXPECT_EQ(cliError(noToken.error()),
            (CliError{"Authentication required. Run `vmr login` or set VELMORA_TOKEN.", 4}));

  store(R"({"token": "t"})");
  // An unreadable or missing manifest simply names no stack.
  auto noStack = run({"secrets", "list", "--manifest", "~/missing.yaml"});
  ASSERT_FALSE(noStack.has_value());
  EXPECT_EQ(cliError(noStack.error()),
            (CliError{"Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest stack.", 2}));

  // A stack that is named but is no valid slug is an error.
  testutil::writeFile(home_ / "bad.yaml", "stack: Not A Slug\n");
  auto badSlug = run({"secrets", "list", "--manifest", "~/bad.yaml"});
  ASSERT_FALSE(badSlug.has_value());
  EXPECT_EQ(cliError(badSlug.error()).code, 2);

  // The manifest path's own error comes back as it is.
  Settings s;
  ::unsetenv("HOME");
  // lookupStack is called directly with empty settings, so no option or stored stack can answer
  // before the manifest path is needed, and `~` cannot be expanded without HOME.
  auto noHome = lookupStack(parsed({"secrets", "list", "--manifest", "~/velmora.yaml"}), s);
  ASSERT_FALSE(noHome.has_value());
  EXPECT_EQ(cliError(noHome.error()), (CliError{"Could not find your home directory.", 2}));
}

}  // namespace
}  // namespace cli
