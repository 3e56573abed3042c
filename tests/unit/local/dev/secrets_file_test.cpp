// The development loop's secrets file: what it holds, what a change of it sets and deletes, and
// which secrets a refused deployment lacked.
#include <gtest/gtest.h>

#include "local/dev/secrets_file.h"

namespace {

using local::dev::parseSecrets;
using local::dev::SecretValues;

TEST(DevSecretsFile, LinesAreNamesAndValuesAsWritten) {
  // A value starts after the first '=', so API_KEY keeps the second one in "sk_test=1 two ". The
  // carriage return goes but the space before it stays, and EMPTY= is a secret with an empty
  // value, not an error.
  auto values = parseSecrets("# for dev\n\nAPI_KEY=sk_test=1 two \r\n  # indented comment\nEMPTY=\nURL=https://x/?a=b");
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (SecretValues{{"API_KEY", "sk_test=1 two "}, {"EMPTY", ""}, {"URL", "https://x/?a=b"}}));
  EXPECT_EQ(*parseSecrets(""), SecretValues{});

  struct Case {
    const char* text;
    // Only the start of the message, compared with starts_with. In the third case the space before
    // B is what gets refused: names are not trimmed, though a comment may be indented.
    const char* problem;
  } refused[] = {
      {"API_KEY", "line 1: expected NAME=value"},
      {"ok=1", "line 1: a secret's name starts with an uppercase letter"},
      {"A=1\n B=2", "line 2: a secret's name starts with an uppercase letter"},
      {"A=1\nA=2", "line 2: A is set twice"},
  };
  for (const auto& c : refused) {
    auto r = parseSecrets(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    ASSERT_EQ(r.error().size(), 1u) << c.text;
    EXPECT_TRUE(r.error()[0].starts_with(c.problem)) << r.error()[0];
  }
}

TEST(DevSecretsFile, ChangesSetWhatDiffersAndDeleteWhatWent) {
  // Old values come first, new ones second: A is equal and left out, B differs and D is new, so
  // both are set, and C is gone, so it is removed.
  auto changes = local::dev::secretChanges({{"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"A", "1"}, {"B", "two"}, {"D", "4"}});
  EXPECT_EQ(changes.set, (SecretValues{{"B", "two"}, {"D", "4"}}));
  EXPECT_EQ(changes.removed, std::vector<std::string>{"C"});
  EXPECT_TRUE(local::dev::secretChanges({{"A", "1"}}, {{"A", "1"}}).empty());
}

TEST(DevSecretsFile, MissingSecretsAreReadFromTheRefusal) {
  std::vector<std::string> lines = {
      "The plan has errors (plan_invalid)",
      "resources.api.env.KEY: Secret 'STRIPE_KEY' is not set for environment 'production'.",
      "resources.web.env.KEY: Secret 'STRIPE_KEY' is not set for environment 'production'.",
      "resources.web.env.OTHER: Secret 'DB_URL' is not set for environment 'production'."};
  // STRIPE_KEY is lacking in two resources but listed once, in order of first appearance; the
  // heading line adds nothing.
  EXPECT_EQ(local::dev::missingSecrets(lines), (std::vector<std::string>{"STRIPE_KEY", "DB_URL"}));
  EXPECT_TRUE(local::dev::missingSecrets({"Worker 'api' cannot start"}).empty());
}

}  // namespace
