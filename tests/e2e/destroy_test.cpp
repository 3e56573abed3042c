// destroy, run as the real binary against a fake service and, for the question, a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/service_env.h"

namespace {

using e2e::ServiceEnv;

const std::string kPrompt = "Destroy shop/staging? This cannot be undone. [y/N] ";
const std::vector<std::string> kConfirmed = {"destroy", "--stack",   "shop",
                                             "--env",   "staging",   "--confirm",
                                             "shop-staging"};

class Destroy : public ::testing::Test {
 protected:
  void SetUp() override {
    env.service.reply("POST", "/api/v1/stacks/shop/destroy", 202,
                      R"({"status":"destroying","environment":"staging"})");
  }
  static std::vector<std::string> with(std::vector<std::string> extra) {
    auto args = kConfirmed;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ServiceEnv env;
};

// Each case carries every later fault as well, so only the order of the checks decides.
TEST_F(Destroy, RefusalsComeInOrderAndSendNothing) {
  struct Case {
    std::string token;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"   ", {"destroy"}, 4,
       "error: Authentication required. Run `vmr login` or set VELMORA_TOKEN.\n"},
      {"vmr_deploytoken", {"destroy"}, 4,
       "error: Destroying an environment requires a personal API token, not a stack deploy "
       "token.\n"},
      {e2e::kPersonalToken, {"destroy"}, 2, "error: --env is required.\n"},
      {e2e::kPersonalToken, {"destroy", "--env", "  "}, 2, "error: --env is required.\n"},
      {e2e::kPersonalToken, {"destroy", "--env", "staging"}, 2,
       "error: Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest stack.\n"},
      {e2e::kPersonalToken, {"destroy", "--env", "staging", "--stack", "shop"}, 2,
       "error: Pass --confirm shop-staging to destroy shop/staging.\n"},
      {e2e::kPersonalToken,
       {"destroy", "--env", "staging", "--stack", "shop", "--confirm", "shop-staging "}, 2,
       "error: Pass --confirm shop-staging to destroy shop/staging.\n"},
      {e2e::kPersonalToken,
       {"destroy", "--env", "staging", "--stack", "shop", "--confirm", "staging-shop"}, 2,
       "error: Pass --confirm shop-staging to destroy shop/staging.\n"},
      {e2e::kPersonalToken, kConfirmed, 2,
       "error: Pass --yes to confirm the destroy in a non-interactive shell.\n"},
  };
  for (const auto& c : cases) {
    testutil::ProcessOptions opts;
    opts.env["VELMORA_TOKEN"] = c.token;
    opts.stdinData = "y\n";
    auto r = env.run(c.args, opts);
    EXPECT_EQ(r.exitCode, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(env.service.count(), 0u);
}

TEST_F(Destroy, CiRunWithYesSendsOneRequest) {
  auto r = env.run(with({"--yes"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Destroying every resource in shop/staging.\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(env.service.count(), 1u);
  auto req = env.service.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"confirm":"shop-staging","environment":"staging"})");
  EXPECT_FALSE(req.hasHeader("Idempotency-Key"));
}

TEST_F(Destroy, OneResourceIsSentTrimmed) {
  auto r = env.run(with({"--yes", "--resource", "  cache  "}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Destroying cache in shop/staging.\n");
  ASSERT_EQ(env.service.count(), 1u);
  EXPECT_EQ(env.service.requests()[0].body,
            R"({"confirm":"shop-staging","environment":"staging","resource":"cache"})");
}

TEST_F(Destroy, JsonPrintsTheAnswer) {
  auto r = env.run(with({"--yes", "--json"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"environment\": \"staging\",\n  \"status\": \"destroying\"\n}\n");
}

TEST_F(Destroy, TerminalAnswersThatProceed) {
  for (const std::string answer : {"Y\n", "yes\n", "  YES  \n"}) {
    auto before = env.service.count();
    auto r = env.runAtTerminal(kConfirmed, answer, kPrompt);
    EXPECT_EQ(r.exitCode, 0) << answer << r.err;
    EXPECT_EQ(r.err, kPrompt) << answer;
    EXPECT_EQ(r.out, "Destroying every resource in shop/staging.\n") << answer;
    EXPECT_EQ(env.service.count(), before + 1) << answer;
    // The answer is an ordinary line: the terminal echoes it.
    EXPECT_NE(r.tty.find(answer.substr(0, answer.size() - 1)), std::string::npos) << r.tty;
  }
}

TEST_F(Destroy, TerminalAnswersThatAbort) {
  for (const std::string answer : {"\n", "n\n", "yep\n"}) {
    auto r = env.runAtTerminal(kConfirmed, answer, kPrompt);
    EXPECT_EQ(r.exitCode, 0) << answer;
    EXPECT_EQ(r.err, kPrompt) << answer;
    EXPECT_EQ(r.out, "Aborted.\n") << answer;
  }
  auto r = env.runAtTerminal(with({"-q"}), "n\n", kPrompt);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");

  // End of input instead of an answer.
  r = env.runAtTerminal(kConfirmed, "\x04", kPrompt);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, kPrompt + "error: No input was provided.\n");
  EXPECT_EQ(env.service.count(), 0u);
}

TEST_F(Destroy, UnavailableServiceIsNotRetried) {
  env.service.reply("POST", "/api/v1/stacks/shop/destroy", 503,
                    R"({"code":"unavailable","message":"Try again later."})");
  auto r = env.run(with({"--yes"}));
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "error: Try again later. (unavailable)\n");
  EXPECT_EQ(env.service.count(), 1u);
}

}  // namespace
