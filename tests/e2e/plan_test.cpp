// `vmr plan` against a fake service: what is sent, how the answer is shown, and the checks that
// stop it before any request.
#include <gtest/gtest.h>

#include "e2e/deploy_fixture.h"

namespace e2e {
namespace {

using testutil::Reply;

// `shop` is the stack that the shared manifest names. The fake service's reply is registered under
// this path, and the first test filters the recorded requests by it.
const std::string kPlanPath = "/api/v1/stacks/shop/plan";
// 64 hex digits, the length of a SHA-256. The text view prints the first 12, so the expected
// output shows `0123456789ab`.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Plan : public Project {
 protected:
  // Can be called again within a test: the next `vmr` run then gets the new answer, which is how
  // one test covers several replies.
  void answer(const std::string& body, int status = 200) { service.reply("POST", kPlanPath, status, body); }
};

TEST_F(Plan, SendsRawManifestAndDigestsAndShowsTableWithSummary) {
  // The entries differ on purpose. The `kv` action has no name, so its `action_id` fills that
  // column, and its missing reason becomes `-`. The line break in a reason is shown as a space so
  // that the row stays on one line, and the bare string is skipped. A warning with a kind and a
  // name becomes a table row, while the other two go to stderr.
  answer(R"({"plan": {
      "environment": "production",
      "manifest_hash": ")" + kHash + R"(",
      "actions": [
        {"op": "create", "kind": "database", "name": "db", "reason": "new resource"},
        {"op": "update", "kind": "worker", "name": "api", "reason": "code changed"},
        {"op": "create", "kind": "kv", "action_id": "act-7"},
        {"op": "delete", "kind": "queue", "name": "jobs", "reason": "removed\nfrom manifest"},
        "not an action"
      ],
      "warnings": [
        {"code": "orphan", "kind": "bucket", "name": "files", "message": "Not in the manifest."},
        {"code": "slow", "path": "resources.api", "message": "Cold starts are slow."},
        {"code": "hint", "detail": "Consider a queue."}
      ],
      "errors": []
    }})");

  auto r = vmr({"plan"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Each column is as wide as its widest cell: `database` makes KIND 8 wide, `act-7` makes NAME 5,
  // and `removed from manifest` makes DETAIL 21. The orphan warning counts towards these widths as
  // well.
  EXPECT_EQ(r.out,
            "Environment: production\n"
            "Manifest: 0123456789ab\n"
            "OP      KIND      NAME   DETAIL\n"
            "------  --------  -----  ---------------------\n"
            "create  database  db     new resource\n"
            "update  worker    api    code changed\n"
            "create  kv        act-7  -\n"
            "delete  queue     jobs   removed from manifest\n"
            "orphan  bucket    files  Not in the manifest.\n"
            "Summary: 2 create, 1 update, 1 orphan\n");
  // The path is put before the message when there is one. The last warning has neither `path` nor
  // `message`, so its `detail` stands alone.
  EXPECT_EQ(r.err,
            "warning: resources.api: Cold starts are slow.\n"
            "warning: Consider a queue.\n");

  auto sent = requestsTo("POST", kPlanPath);
  // Fatal on purpose, since the lines below index `sent[0]`.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer test-token");
  EXPECT_FALSE(sent[0].hasHeader("Idempotency-Key"));
  auto body = parse(sent[0].body);
  // No `--env` was passed, so production is what the command settled on by itself.
  EXPECT_EQ(str(at(body, "environment")), "production");
  // The manifest goes as written (relative "src/api.js", the variable entry in short form).
  EXPECT_EQ(str(at(body, "manifest.resources.api.main")), "src/api.js");
  EXPECT_EQ(str(at(body, "manifest.resources.api.env.API_URL.variable")), "API_URL");
  EXPECT_EQ(str(at(body, "manifest.environments.production.branch")), "release");
  // Compares the whole object, so a second entry would fail too. The key is the worker's name in
  // the manifest, and the digest is taken over the source bytes.
  EXPECT_EQ(at(body, "worker_digests"),
            support::Json(support::Object{{"api", support::Json(support::sha256Hex(kWorkerCode))}}));
}

TEST_F(Plan, AnswerShapesAndEmptyPlans) {
  struct Case {
    const char* name;
    std::string answer;
    std::string out;
  };
  // The hash `abc` is shorter than 12 characters and is printed whole. An answer without a hash
  // gets no Manifest line, whereas a missing environment is still shown, as `-`. With no rows at
  // all, `No changes.` replaces both table and summary.
  const std::vector<Case> cases = {
      {"top-level actions, no plan member",
       R"({"environment": "staging", "actions": [{"op": "noop", "kind": "kv", "name": "cache"}]})",
       "Environment: staging\n"
       "OP    KIND  NAME   DETAIL\n"
       "----  ----  -----  ------\n"
       "noop  kv    cache  -\n"
       "Summary: 1 noop\n"},
      {"empty actions", R"({"plan": {"manifest_hash": "abc", "actions": []}})",
       "Environment: -\nManifest: abc\nNo changes.\n"},
      {"only a delete",
       R"({"plan": {"environment": "production", "actions": [{"op": "delete", "kind": "kv", "name": "old"}]}})",
       "Environment: production\n"
       "OP      KIND  NAME  DETAIL\n"
       "------  ----  ----  ------\n"
       "delete  kv    old   -\n"
       "Summary: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    auto r = vmr({"plan"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// The HTTP status is 200 here: the exit code comes from the plan's own `errors` list.
TEST_F(Plan, PlanErrorsEndWithExitTwoInTextAndJson) {
  const std::string body = R"({"plan": {"environment": "production", "actions": [],
      "warnings": [{"code": "orphan", "kind": "kv", "name": "old", "message": "Unused."},
                   {"code": "w", "message": "Check \u001b[31mthis\u001b[0m."}],
      "errors": [{"code": "secret_missing", "path": "resources.api.env.TOKEN", "message": "Set the secret."},
                 "not an object"]}})";
  answer(body);

  auto r = vmr({"plan"});
  EXPECT_EQ(r.exitCode, 2);
  // There are no actions, but the orphan warning still makes a row, so the table is printed
  // instead of `No changes.`
  EXPECT_EQ(r.out,
            "Environment: production\n"
            "OP      KIND  NAME  DETAIL\n"
            "------  ----  ----  -------\n"
            "orphan  kv    old   Unused.\n"
            "Summary: 1 orphan\n");
  // ESC is replaced by U+FFFD, written here as its UTF-8 bytes EF BF BD, so the rest of the colour
  // code prints as plain text. The `[` also ends the C++ hex escape before it.
  EXPECT_EQ(r.err,
            "warning: Check \xEF\xBF\xBD[31mthis\xEF\xBF\xBD[0m.\n"
            "error: resources.api.env.TOKEN: Set the secret.\n");

  auto j = vmr({"plan", "--json"});
  EXPECT_EQ(j.exitCode, 2);
  // Parsed before comparing, so spacing does not matter, but the odd entries and the ESC character
  // must survive. Warnings and errors stay on stderr, which keeps stdout valid JSON.
  EXPECT_EQ(parse(j.out), parse(body));
  EXPECT_EQ(j.err, r.err);

  // An errors list whose only element is not an object still fails, silently.
  answer(R"({"actions": [], "errors": [42]})");
  auto s = vmr({"plan"});
  EXPECT_EQ(s.exitCode, 2);
  EXPECT_EQ(s.err, "");
}

TEST_F(Plan, ServiceFailuresAndMissingPlan) {
  // A plan object without `actions` does not count as a plan, even with status 200.
  answer(R"({"plan": {"environment": "production"}})");
  auto r = vmr({"plan"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "error: The API did not return a plan.\n");

  // A 401 has its own exit code, 4, and the service's code follows its message in parentheses.
  answer(R"({"code": "invalid_token", "message": "Token expired."})", 401);
  r = vmr({"plan"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "error: Token expired. (invalid_token)\n");
}

TEST_F(Plan, LocalChecksStopBeforeAnyRequest) {
  // A valid answer is ready, so a check that let a request through would show up as a different
  // exit code and a nonzero request count.
  answer(R"({"actions": []})");
  // `token` false removes the token from the environment. An empty `err` means that the exact text
  // is not fixed, and the test then looks for `error: ` somewhere in it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string manifest;
    bool token = true;
    int code;
    std::string err;
  };
  // The fourth case has two problems, an incomplete manifest and no token. Exit code 2 rather than
  // 4 shows which is checked first.
  const std::vector<Case> cases = {
      {"stack option names another stack", {"plan", "--stack", "other"}, kManifest, true, 2,
       "error: stack: This stack is 'other', but the manifest names 'shop'.\n"},
      {"unknown environment", {"plan", "--env", "preview"}, kManifest, true, 2,
       "error: environments: The manifest does not define the 'preview' environment.\n"},
      {"variable missing in the environment", {"plan", "--env", "staging"}, kManifest, true, 2,
       "error: resources.api.env.API_URL: Variable 'API_URL' is not defined for environment "
       "'staging'.\n"},
      {"manifest problems come before the token", {"plan"}, "version: 1\nstack: shop\n", false, 2,
       ""},
      {"no token", {"plan"}, kManifest, false, 4,
       "error: Authentication required. Run `vmr login` or set VELMORA_TOKEN.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so the short manifest of one case does not carry over to the
    // next.
    testutil::writeFile(dir / "velmora.yaml", c.manifest);
    auto o = options();
    if (!c.token) o.env.erase("VELMORA_TOKEN");
    auto r = vmr(c.args, o);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, which covers every case.
  EXPECT_EQ(service.count(), 0u);
}

}  // namespace
}  // namespace e2e
