// tokens create / list / revoke, run as the real binary against a fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "e2e/service_env.h"
#include "support/json.h"

namespace {

using e2e::ServiceEnv;
using namespace std::chrono;

// Exercises token creation, listing and revocation by running the binary and comparing its output
// and the requests it sent. SetUp scripts a minimal successful creation, and tests that need
// another answer register it later, which takes precedence. Creation is followed from argument
// checks, through the request body, to the text built from the answer, with the warning on
// standard error and the result on standard output. Expiry dates are compared as text, while
// durations are parsed back and checked against a time window around the run.
const std::string kWarning = "warning: Store this token now; it cannot be shown again.\n";
// Serves as route pattern, as expected path and as the prefix of the revoke route. It contains no
// regex metacharacters, so it matches just itself.
const std::string kTokens = "/api/v1/stacks/shop/tokens";

// "2030-01-31T08:00:00+00:00" as an instant; nothing for any other shape.
std::optional<sys_seconds> readExpiry(const std::string& text) {
  int y, mo, d, h, mi, s;
  char tail[8] = {};
  // All seven conversions must succeed, and %7s with its terminator fits the eight bytes of tail.
  // The length check, 19 characters plus 6 for the offset, rejects shortened fields:
  // "2030-1-31T08:00:00+00:00" has 24 characters and would otherwise be accepted.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &y, &mo, &d, &h, &mi, &s, tail) != 7 ||
      std::string(tail) != "+00:00" || text.size() != 25)
    return std::nullopt;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// A body that is not a JSON object fails the test without ending it, and the caller gets an empty
// object, so it should check for a key before reading it.
support::Object bodyOf(const testutil::RecordedRequest& req) {
  auto j = support::parseJson(req.body);
  EXPECT_TRUE(j && j->isObject()) << req.body;
  return j && j->isObject() ? j->asObject() : support::Object{};
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    env.service.reply("POST", kTokens, 201, R"({"token":"vmr_secret_text"})");
  }
  ServiceEnv env;
};

// Scopes, then expiry, then name, then settings: every case would also fail the later checks
// (there is no token), so the message shows which check came first.
TEST_F(Tokens, CreateRefusalsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string badExpiry = "error: Use a duration such as 30d or an ISO 8601 date.\n";
  const std::string past = "error: --expires must be in the future.\n";
  // The first case also has a bad expiry, but the missing scopes are reported first. " , ," leaves
  // no scope once blanks are dropped, and Admin repeats admin regardless of case, so the message
  // names it once. Fractions, spelled-out units and bare numbers are malformed, while 0s is well
  // formed but not later than now.
  const std::vector<Case> cases = {
      {{"--expires", "nonsense"}, "error: --scopes needs at least one scope.\n"},
      {{"--scopes", " , ,"}, "error: --scopes needs at least one scope.\n"},
      {{"--scopes", "deploy,admin,root,Admin"},
       "error: Unknown scope: admin, root. Use read, plan, deploy, secrets.\n"},
      {{"--scopes", "read", "--expires", "1.4h"}, badExpiry},
      {{"--scopes", "read", "--expires", "10 days"}, badExpiry},
      {{"--scopes", "read", "--expires", "30"}, badExpiry},
      {{"--scopes", "read", "--expires", "0s"}, past},
      {{"--scopes", "read", "--expires", "2020-02-29"}, past},
      {{"--scopes", "read", "--expires", "2020-02-29T10:00:00+02:00"}, past},
      {{"--scopes", "read", "--name", "  "}, "error: --name is required.\n"},
      {{"--scopes", "read", "--name", "ci"},
       "error: Authentication required. Run `vmr login` or set VELMORA_TOKEN.\n"},
  };
  testutil::ProcessOptions noToken;
  // An empty token still counts as an entry for try_emplace in ServiceEnv::run, so the default
  // token is not filled in.
  noToken.env["VELMORA_TOKEN"] = "";
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tokens", "create", "--stack", "shop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.run(args, noToken);
    // The expected exit code follows from the message: 4 for the authentication error and 2 for
    // the refused arguments.
    EXPECT_EQ(r.exitCode, c.err.find("Authentication") == std::string::npos ? 2 : 4) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(env.service.count(), 0u);
}

TEST_F(Tokens, CreateBodyNormalisesScopesAndLeavesOutWhatIsMissing) {
  // The scopes are trimmed, lowercased and stripped of blanks and repeats, in order of first
  // appearance: deploy, read, plan. The exact body check below also proves that no environment or
  // expires field is sent.
  auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "  ci deploy ", "--scopes",
                    " Deploy , read,deploy,,PLAN"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(env.service.count(), 1u);
  auto req = env.service.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kTokens);
  EXPECT_EQ(req.body, R"({"name":"ci deploy","scopes":["deploy","read","plan"]})");

  r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "secrets",
               "--env", " staging "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(env.service.requests()[1].body,
            R"({"environment":"staging","name":"ci","scopes":["secrets"]})");
}

TEST_F(Tokens, ExpiryForms) {
  // Durations are measured from a "now" between these two moments.
  struct Case {
    std::string typed;
    seconds offset;  // from now, for durations
    std::string exact;  // for dates
  };
  // Units ignore case, so 90M means 90 minutes. Dates are sent in UTC: 10:00 at +02:00 becomes
  // 08:00, and 23:30 at -01:00 becomes 00:30 on the next day. A fraction of a second is dropped, a
  // time without a zone is taken as UTC, and a bare date means midnight.
  const std::vector<Case> cases = {
      {"30d", days{30}, ""},
      {"2w", days{14}, ""},
      {"90M", minutes{90}, ""},
      {" 12H ", hours{12}, ""},
      {"45s", seconds{45}, ""},
      {"2031-05-01", {}, "2031-05-01T00:00:00+00:00"},
      {"2031-05-01T10:00:00+02:00", {}, "2031-05-01T08:00:00+00:00"},
      {"2031-05-01T10:00:00.75Z", {}, "2031-05-01T10:00:00+00:00"},
      {"2031-05-01T23:30:00-01:00", {}, "2031-05-02T00:30:00+00:00"},
      {"2031-05-01T10:00:00", {}, "2031-05-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The expiry is sent in whole seconds, so the bounds are floored too. If a run starts at
    // 10:00:00.9 and 45s is sent as 10:00:45, an unfloored lower bound of 10:00:45.9 would wrongly
    // fail it.
    auto before = floor<seconds>(system_clock::now());
    auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "deploy",
                      "--expires", c.typed});
    auto after = floor<seconds>(system_clock::now());
    ASSERT_EQ(r.exitCode, 0) << c.typed << r.err;
    auto body = bodyOf(env.service.requests().back());
    ASSERT_TRUE(body.contains("expires")) << c.typed;
    const std::string sent = body["expires"].asString();
    // A non-empty exact marks a date, whose result does not depend on the clock; the window check
    // below is for durations.
    if (!c.exact.empty()) {
      EXPECT_EQ(sent, c.exact);
      continue;
    }
    auto t = readExpiry(sent);
    ASSERT_TRUE(t) << sent;
    EXPECT_GE(*t, before + c.offset) << c.typed << " " << sent;
    EXPECT_LE(*t, after + c.offset) << c.typed << " " << sent;
  }
}

TEST_F(Tokens, CreateTextFromEachAnswerShape) {
  struct Case {
    std::string answer;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Details under token_info win over the request.
      {R"({"token":"vmr_a1","token_info":{"name":"svc","scopes":["read","plan"],
           "expires_at":"2031-01-01T00:00:00Z"}})",
       "Token: svc\nScopes: read, plan\nExpires: 2031-01-01T00:00:00Z\n\nvmr_a1\n\n"
       "Use it as the VELMORA_TOKEN CI secret.\n"},
      // The secret only inside the token object, under "value"; non-text scopes are skipped.
      {R"({"token":{"value":"vmr_v2","name":"inner","scopes":["deploy",7]}})",
       "Token: inner\nScopes: deploy\nExpires: 2031-05-01T00:00:00+00:00\n\nvmr_v2\n\n"
       "Use it as the VELMORA_TOKEN CI secret.\n"},
      // Nothing but the secret: the request's own name, scopes and expiry.
      {R"({"raw_token":"vmr_r3"})",
       "Token: ci\nScopes: deploy, read\nExpires: 2031-05-01T00:00:00+00:00\n\nvmr_r3\n\n"
       "Use it as the VELMORA_TOKEN CI secret.\n"},
  };
  // The request is the same for each answer, so a differing name, scope or expiry in the output
  // must come from the answer. Missing details are filled in one by one: the second case takes its
  // name and scopes from the token object but its expiry from the request.
  for (const auto& c : cases) {
    env.service.reply("POST", kTokens, 201, c.answer);
    auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes",
                      "deploy,read", "--expires", "2031-05-01"});
    EXPECT_EQ(r.exitCode, 0) << c.answer;
    EXPECT_EQ(r.err, kWarning) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
  }
}

TEST_F(Tokens, CreateWithoutExpiryOmitsTheLine) {
  // The answer from SetUp holds nothing but the token and no expiry was requested, so the whole
  // line is left out instead of showing a dash.
  auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "read"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Token: ci\nScopes: read\n\nvmr_secret_text\n\nUse it as the VELMORA_TOKEN CI "
            "secret.\n");
}

TEST_F(Tokens, CreateJsonPrintsTheWholeAnswerAndStillWarns) {
  // Here the secret sits under "raw" inside the token object. JSON mode prints the full answer
  // with sorted keys, and the warning stays on standard error so that standard output remains
  // parseable.
  env.service.reply("POST", kTokens, 201, R"({"token":{"raw":"vmr_j","id":12},"extra":true})");
  auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "read",
                    "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, kWarning);
  EXPECT_EQ(r.out,
            "{\n  \"extra\": true,\n  \"token\": {\n    \"id\": 12,\n    \"raw\": \"vmr_j\"\n"
            "  }\n}\n");
}

TEST_F(Tokens, CreateAnswerWithoutTokenText) {
  // A token object without secret text and an empty "raw" both count as no token. The run fails
  // with exit code 5, and the warning to store the token is not printed.
  env.service.reply("POST", kTokens, 201, R"({"token":{"name":"ci"},"raw":""})");
  auto r = env.run({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "read"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "error: The API did not return the token.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Tokens, ListStatusesAndCells) {
  // Revocation outranks expiry: the first token is revoked although its expiry lies in 2099. An
  // expiry that cannot be read and an empty revoked_at both leave a token active. The environment
  // may be text or an object, whose name is preferred over its slug. A numeric scope is shown
  // here, whereas the text after creation skips it.
  env.service.reply("GET", kTokens, 200, R"({"tokens":[
    {"id":1,"name":"old","prefix":"vmr_ab","scopes":["deploy"],"environment":"staging",
     "expires_at":"2099-01-01T00:00:00Z","revoked_at":"2024-01-01T00:00:00Z"},
    {"id":"2","name":"past","prefix":"vmr_cd","scopes":["read",5],"environment":{"slug":"prod"},
     "expires_at":"2020-01-01"},
    {"id":3,"name":"odd","scopes":[],"environment":{"name":"qa","slug":"q"},
     "expires_at":"someday"},
    "skipped",
    {"id":4,"name":"live","prefix":"vmr_ef","scopes":["read","plan"],
     "expires_at":"2099-12-31T23:59:59+01:00","revoked_at":""}
  ]})");
  auto r = env.run({"tokens", "list", "--stack", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  NAME  PREFIX  SCOPES      ENV      EXPIRES                    STATUS\n"
            "--  ----  ------  ----------  -------  -------------------------  -------\n"
            "1   old   vmr_ab  deploy      staging  2099-01-01T00:00:00Z       revoked\n"
            "2   past  vmr_cd  read, 5     prod     2020-01-01                 expired\n"
            "3   odd   -       -           qa       someday                    active\n"
            "4   live  vmr_ef  read, plan  -        2099-12-31T23:59:59+01:00  active\n");
}

TEST_F(Tokens, ListJsonAndEmpty) {
  // A bare array is read like the wrapped form, and JSON output keeps the string entry that the
  // table would skip.
  env.service.reply("GET", kTokens, 200, R"([{"id":1,"name":"a"},"x"])");
  auto r = env.run({"tokens", "list", "--stack", "shop", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": 1,\n    \"name\": \"a\"\n  },\n  \"x\"\n]\n");

  env.service.reply("GET", kTokens, 200, R"({"tokens":[]})");
  r = env.run({"tokens", "list", "--stack", "shop"});
  EXPECT_EQ(r.out, "No tokens yet.\n");
  r = env.run({"tokens", "list", "--stack", "shop", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(Tokens, Revoke) {
  env.service.reply("DELETE", kTokens + "/[0-9]+", 200, "{}");
  // Blanks are trimmed but leading zeros stay, both in the message and in the request path; the
  // JSON answer below gives the id as the number 7.
  auto r = env.run({"tokens", "revoke", " 007 ", "--stack", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked token 007.\n");
  EXPECT_EQ(env.service.requests().back().path, kTokens + "/007");

  r = env.run({"tokens", "revoke", "007", "--stack", "shop", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": 7,\n  \"revoked\": true,\n  \"stack\": \"shop\"\n}\n");
  EXPECT_EQ(env.service.count(), 2u);

  r = env.run({"tokens", "revoke", "abc", "--stack", "shop"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "error: The token id must be a number.\n");

  // Settings come first.
  testutil::ProcessOptions noToken;
  noToken.env["VELMORA_TOKEN"] = "";
  // The same bad id now yields exit code 4, not 2, so the token is checked before the id. The
  // secrets commands work the other way round and check the key first.
  r = env.run({"tokens", "revoke", "abc", "--stack", "shop"}, noToken);
  EXPECT_EQ(r.exitCode, 4);
  // The count still stands at the two successful revocations, so neither refusal sent a request.
  EXPECT_EQ(env.service.count(), 2u);
}

}  // namespace
