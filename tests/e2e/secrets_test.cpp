// secrets set / list / delete, run as the real binary against a fake service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/service_env.h"

namespace {

using e2e::ServiceEnv;

// Runs the command-line binary through ServiceEnv and compares exit codes, exact output text and
// the requests the fake service recorded. Each test gets its own fixture, hence its own service,
// home folder and empty request log; SetUp scripts the answer for storing a value, and tests that
// list or delete register theirs before the run. The log grows over all runs within one test, so
// counts are cumulative. Refusals are proved twice, by the message and by a count that stays at
// zero.
const std::string kKeyMessage =
    "error: Secret keys start with an uppercase letter and use uppercase letters, numbers, and "
    "underscores.\n";

class Secrets : public ::testing::Test {
 protected:
  // Each `[^/]+` spans one path segment, so this answers a PUT for any environment and key of the
  // stack shop. A GET or DELETE gets the service's default 404 until a test registers it.
  void SetUp() override {
    env.service.reply("PUT", "/api/v1/stacks/shop/environments/[^/]+/secrets/[^/]+", 200,
                      R"({"updated":true})");
  }
  ServiceEnv env;
};

TEST_F(Secrets, SetFromPipeDropsOnlyTrailingLineBreaks) {
  struct Case {
    std::string input, sent;
  };
  // The first value loses both \r and \n. The second loses its last two line breaks but keeps the
  // leading spaces, the inner break and the two spaces before the end.
  const std::vector<Case> cases = {
      {"s3cret\r\n", R"({"value":"s3cret"})"},
      {"  two\nlines  \n\n", R"({"value":"  two\nlines  "})"},
      {"trailing spaces   ", R"({"value":"trailing spaces   "})"},
  };
  for (const auto& c : cases) {
    // The log keeps the requests of earlier cases, so one request per run shows as a step of one,
    // not as a total of one.
    auto before = env.service.count();
    // The key is typed with blanks around it, yet the output and the path hold plain API_KEY. With
    // no --env the environment is production.
    auto r = env.runWithInput({"secrets", "set", "  API_KEY ", "--stack", "shop"}, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Set API_KEY for shop/production.\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(env.service.count(), before + 1);
    // requests() returns a temporary vector, so the last entry has to be copied; a reference to it
    // would dangle after this statement.
    auto req = env.service.requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, "/api/v1/stacks/shop/environments/production/secrets/API_KEY");
    EXPECT_EQ(req.body, c.sent) << c.input;
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + e2e::kPersonalToken);
  }
}

TEST_F(Secrets, SetFromValueOptionAndJsonAnswer) {
  // The value starts with a dash and must still be read as the argument of --value, not as another
  // option. The blanks around staging must be gone in both the path and the answer.
  auto r = env.run({"secrets", "set", "DB_URL", "--stack", "shop", "--env", " staging ",
                    "--value", "-dash-value", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"environment\": \"staging\",\n"
            "  \"key\": \"DB_URL\",\n"
            "  \"stack\": \"shop\",\n"
            "  \"updated\": true\n"
            "}\n");
  ASSERT_EQ(env.service.count(), 1u);
  auto req = env.service.requests()[0];
  EXPECT_EQ(req.path, "/api/v1/stacks/shop/environments/staging/secrets/DB_URL");
  EXPECT_EQ(req.body, R"({"value":"-dash-value"})");
}

TEST_F(Secrets, SetAtTerminalPromptsWithoutEcho) {
  // The text is entered once the prompt has appeared on standard error, so a changed prompt text
  // breaks this run as well as the check on r.err.
  auto r = env.runAtTerminal({"secrets", "set", "API_KEY", "--stack", "shop"}, "typed-s3cret\n",
                             "Value for API_KEY: ");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Value for API_KEY: \n");
  EXPECT_EQ(r.out, "Set API_KEY for shop/production.\n");
  // r.tty holds what the terminal showed, apart from r.err, so this is where an echoed secret
  // would turn up.
  EXPECT_EQ(r.tty.find("typed-s3cret"), std::string::npos) << "echoed: " << r.tty;
  ASSERT_EQ(env.service.count(), 1u);
  EXPECT_EQ(env.service.requests()[0].body, R"({"value":"typed-s3cret"})");
}

TEST_F(Secrets, RefusedValuesSendNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    std::string err;
  };
  // "\r\n\n" is not empty as piped, but nothing remains once the trailing line breaks are dropped,
  // so it is refused just like an empty pipe.
  const std::vector<Case> cases = {
      // An empty option wins over piped data.
      {{"--value", ""}, "piped\n", "error: The secret value must not be empty.\n"},
      {{}, "\r\n\n", "error: The secret value must not be empty.\n"},
      {{}, "", "error: The secret value must not be empty.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"secrets", "set", "API_KEY", "--stack", "shop"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = env.runWithInput(args, c.input);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // End of input typed at a terminal: nothing could be read.
  auto r = env.runAtTerminal({"secrets", "set", "API_KEY", "--stack", "shop"}, "\x04",
                             "Value for API_KEY: ");
  // Ctrl-D at the prompt gets its own message, unlike an empty pipe, and the prompt line is still
  // ended before the error.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "Value for API_KEY: \nerror: No input was provided.\n");
  EXPECT_EQ(env.service.count(), 0u);
}

TEST_F(Secrets, KeyIsCheckedBeforeSettings) {
  // k64 is one letter plus 63 digits, 64 characters, and is accepted at the end of this test; k65
  // adds one valid letter, so its length alone gets it refused.
  const std::string k64 = "K" + std::string(63, '9');
  const std::string k65 = k64 + "X";
  // A broken credentials file would fail settings with exit code 4; the key check comes first.
  testutil::writeFile(env.home / ".config" / "velmora" / "credentials.json", "{not json");
  testutil::ProcessOptions noToken;
  // ServiceEnv::run fills in its token with try_emplace, which leaves an existing entry alone, so
  // this blank value reaches the binary.
  noToken.env["VELMORA_TOKEN"] = "  ";
  for (const std::string& key : {std::string("api_key"), std::string("1KEY"), k65,
                                 std::string("API-KEY"), std::string("")}) {
    // Neither command names a stack, so a missing stack would be a further settings error that
    // must not be reported ahead of the key.
    for (auto args : {std::vector<std::string>{"secrets", "set", key, "--value", "v"},
                      std::vector<std::string>{"secrets", "delete", key}}) {
      auto r = env.run(args, noToken);
      EXPECT_EQ(r.exitCode, 2) << args[1] << " " << key;
      EXPECT_EQ(r.err, kKeyMessage) << args[1] << " " << key;
    }
  }
  EXPECT_EQ(env.service.count(), 0u);

  // The broken file has to go before the accepted run, which uses the default token and must reach
  // the service.
  std::filesystem::remove_all(env.home / ".config");
  auto r = env.run({"secrets", "set", k64, "--stack", "shop", "--value", "v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(env.service.count(), 1u);
}

TEST_F(Secrets, SettingsFailuresComeAfterTheKey) {
  testutil::ProcessOptions noToken;
  noToken.env["VELMORA_TOKEN"] = "  ";
  auto r = env.run({"secrets", "set", "API_KEY", "--stack", "shop", "--value", "v"}, noToken);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "error: Authentication required. Run `vmr login` or set VELMORA_TOKEN.\n");

  // This run has the default token again, so the next missing setting, the stack, is reported,
  // with exit code 2 where the missing token gave 4.
  r = env.run({"secrets", "list"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "error: Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest "
            "stack.\n");
  EXPECT_EQ(env.service.count(), 0u);
}

TEST_F(Secrets, ListTableAndJson) {
  // The entries cover the fallbacks: the key comes from "name" or "key", the time from updated_at
  // and otherwise created_at, and an entry that is not an object is left out.
  env.service.reply("GET", "/api/v1/stacks/shop/environments/production/secrets", 200, R"({
    "secrets": [
      {"name": "API_KEY", "updated_at": "2030-01-02T03:04:05Z", "created_at": "2029-01-01T00:00:00Z"},
      {"key": "DB_URL", "created_at": "2029-06-01T00:00:00Z"},
      "not an object",
      {"name": "EMPTY"}
    ]})");
  auto r = env.run({"secrets", "list", "--stack", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "KEY      UPDATED\n"
            "-------  --------------------\n"
            "API_KEY  2030-01-02T03:04:05Z\n"
            "DB_URL   2029-06-01T00:00:00Z\n"
            "EMPTY    -\n");

  // JSON rows are rebuilt rather than passed through: created_at does not appear under its own
  // name, and a missing time is an empty string where the table shows a dash.
  r = env.run({"secrets", "list", "--stack", "shop", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"key\": \"API_KEY\",\n"
            "    \"updated_at\": \"2030-01-02T03:04:05Z\"\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"DB_URL\",\n"
            "    \"updated_at\": \"2029-06-01T00:00:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"EMPTY\",\n"
            "    \"updated_at\": \"\"\n"
            "  }\n"
            "]\n");
}

TEST_F(Secrets, ListWithoutSecrets) {
  // Here the answer is a bare array, where ListTableAndJson wraps it in an object; both shapes
  // must be read.
  env.service.reply("GET", "/api/v1/stacks/shop/environments/staging/secrets", 200, "[]");
  auto r = env.run({"secrets", "list", "--stack", "shop", "--env", "staging"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No secrets set.\n");
  r = env.run({"secrets", "list", "--stack", "shop", "--env", "staging", "-q"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  r = env.run({"secrets", "list", "--stack", "shop", "--env", "staging", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(Secrets, DeleteAndServiceErrors) {
  // This pattern has no wildcard, so the run with " API_KEY " succeeds only if the blanks are
  // removed before the path is built; otherwise the default 404 would answer.
  env.service.reply("DELETE", "/api/v1/stacks/shop/environments/production/secrets/API_KEY", 200,
                    "{}");
  env.service.reply("DELETE", "/api/v1/stacks/shop/environments/production/secrets/GONE", 404,
                    R"({"code":"not_found","message":"Secret not found."})");
  auto r = env.run({"secrets", "delete", " API_KEY ", "--stack", "shop"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted API_KEY from shop/production.\n");

  r = env.run({"secrets", "delete", "API_KEY", "--stack", "shop", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"deleted\": true,\n"
            "  \"environment\": \"production\",\n"
            "  \"key\": \"API_KEY\",\n"
            "  \"stack\": \"shop\"\n"
            "}\n");

  r = env.run({"secrets", "delete", "GONE", "--stack", "shop"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "error: Secret not found. (not_found)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
