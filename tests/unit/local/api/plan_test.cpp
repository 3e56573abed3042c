// Plan: the manifest is validated by the manifest library and compared with what runs.
#include "unit/local/local_fixture.h"
#include "support/sha256.h"

namespace localtest {
namespace {

// The tests share one stack, "shop", and each ask goes through plan(), which posts a manifest with
// a code digest. The answer is then flattened by ops() for the actions, or by codes() for the
// errors, so that a whole plan compares as a short list of strings.
class PlanTest : public LocalService {
 protected:
  // The stack has to exist before a plan is asked for, because the path /shop/plan names it; a
  // path with an unknown stack answers 404, as the /nope case below shows.
  void SetUp() override {
    LocalService::SetUp();
    createStack("shop");
  }

  // Sends the hash of the code, not the code itself, so passing another string is enough to look
  // like new code. Just the worker named api gets a digest. The default string has to match what
  // deployBody() deploys, or the noop expected after a deploy would turn into an update.
  Answer plan(const support::Json& manifest, const std::string& code = "export default 1;",
              const std::string& env = "production") {
    support::Object body;
    body["environment"] = env;
    body["manifest"] = manifest;
    body["worker_digests"] = support::Object{{"api", support::sha256Hex(code)}};
    return post("/shop/plan", body);
  }

  // Turns an action into "op kind name", for example "create worker api", and keeps the order of
  // the answer, so comparisons pin the order too. It needs an answer that carries a plan with an
  // actions array.
  static std::vector<std::string> ops(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& act : a.at("plan").find("actions")->asArray())
      out.push_back(textOf(act, "op") + " " + textOf(act, "kind") + " " + textOf(act, "name"));
    return out;
  }

  // The same flattening for the list named by the key, "errors" or "warnings" in a plan, with
  // entries written as "code path".
  static std::vector<std::string> codes(const Answer& a, const char* list) {
    std::vector<std::string> out;
    for (const auto& e : a.at("plan").find(list)->asArray())
      out.push_back(textOf(e, "code") + " " + textOf(e, "path"));
    return out;
  }
};

TEST_F(PlanTest, FirstPlanCreatesAndReportsMissingSecrets) {
  auto a = plan(sampleManifest());
  // A missing secret does not fail the request: the plan still answers 200 and carries the problem
  // in its errors list.
  ASSERT_EQ(a.status, 200) << support::encode(a.body).value_or("");
  EXPECT_EQ(ops(a), (std::vector<std::string>{"create worker api", "create database db"}));
  // The path points at the environment entry KEY that asks for the secret, while the message below
  // names the secret itself, API_KEY.
  EXPECT_EQ(codes(a, "errors"), (std::vector<std::string>{"secret_missing resources.api.env.KEY"}));
  EXPECT_EQ(textOf(*a.at("plan").find("errors")->asArray().begin(), "message"),
            "Secret 'API_KEY' is not set for environment 'production'.");
  EXPECT_EQ(textOf(a.at("plan"), "environment"), "production");
  // A SHA-256 digest in hex has 64 characters; the value itself is not pinned here.
  EXPECT_EQ(textOf(a.at("plan"), "manifest_hash").size(), 64u);

  setSecret("shop", "production", "API_KEY", "k");
  EXPECT_TRUE(codes(plan(sampleManifest()), "errors").empty());
  // Secrets are per environment.
  EXPECT_EQ(codes(plan(sampleManifest(), "export default 1;", "staging"), "errors").size(), 1u);
}

TEST_F(PlanTest, AfterADeployOnlyChangesShowAsUpdates) {
  setSecret("shop", "production", "API_KEY", "k");
  // The deployment has to finish before the plans below are asked for, since they compare with
  // what runs. A failure here stops the test, as the later expectations would mean nothing.
  ASSERT_EQ(waitFor(deploy(deployBody(sampleManifest()))), "succeeded");

  EXPECT_EQ(ops(plan(sampleManifest())),
            (std::vector<std::string>{"noop worker api", "noop database db"}));

  // The manifest is the deployed one, so the digest is the sole difference and the reason can be
  // checked as "code changed".
  auto changedCode = plan(sampleManifest(), "export default 2;");
  EXPECT_EQ(ops(changedCode), (std::vector<std::string>{"update worker api", "noop database db"}));
  EXPECT_EQ(textOf(changedCode.at("plan").find("actions")->asArray()[0], "reason"), "code changed");

  // Nothing is deployed between these plans, so the larger memory is compared with the first
  // deployment and not with the changed code above.
  support::Json bigger = sampleManifest();
  bigger.asObject()["resources"].asObject()["api"].asObject()["memory_mb"] = support::Number{"256"};
  EXPECT_EQ(ops(plan(bigger)), (std::vector<std::string>{"update worker api", "noop database db"}));

  // A changed variable value changes the worker that reads it.
  support::Json moved = sampleManifest();
  moved.asObject()["environments"].asObject()["production"].asObject()["variables"].asObject()["API_URL"] =
      "https://moved.example";
  EXPECT_EQ(ops(plan(moved))[0], "update worker api");

  // Dropping the database leaves it running: an orphan warning, not an action.
  support::Json dropped = sampleManifest();
  auto& resources = dropped.asObject()["resources"].asObject();
  resources.erase("db");
  // Taking the bindings away changes the worker's configuration, which is why api appears as an
  // update next to the new cache.
  resources["api"].asObject().erase("bindings");
  resources["cache"] = json(R"({"kind":"kv"})");
  auto a = plan(dropped);
  EXPECT_EQ(ops(a), (std::vector<std::string>{"update worker api", "create kv cache"}));
  const auto& warnings = a.at("plan").find("warnings")->asArray();
  // Stops the test before warnings[0] is read from an empty list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(textOf(warnings[0], "code"), "orphan");
  EXPECT_EQ(textOf(warnings[0], "kind"), "database");
  EXPECT_EQ(textOf(warnings[0], "name"), "db");
  EXPECT_FALSE(textOf(warnings[0], "message").empty());
}

TEST_F(PlanTest, InvalidManifestsGetTheLibraryIssues) {
  support::Json bad = sampleManifest();
  // Two faults in two different resources, so the answer has to collect issues and not stop at the
  // first one. The count below is a minimum, which leaves room for one fault to raise several
  // issues.
  bad.asObject()["resources"].asObject()["api"].asObject()["memory_mb"] = support::Number{"100"};
  bad.asObject()["resources"].asObject()["db"].asObject()["kind"] = "table";
  auto a = plan(bad);
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.code(), "manifest_invalid");
  const auto& details = a.at("details").asArray();
  ASSERT_GE(details.size(), 2u);
  for (const auto& d : details) {
    EXPECT_FALSE(textOf(d, "path").empty());
    EXPECT_FALSE(textOf(d, "message").empty());
    EXPECT_FALSE(textOf(d, "code").empty());
  }

  // Another version has its own code, distinct from manifest_invalid.
  auto version = plan(json(R"({"version":2,"stack":"shop"})"));
  EXPECT_EQ(version.status, 422);
  EXPECT_EQ(version.code(), "unsupported_manifest_version");

  // The manifest names a different stack than the request path does, and the issue points at the
  // manifest's stack field.
  auto otherStack = plan(sampleManifest("elsewhere"));
  EXPECT_EQ(otherStack.status, 422);
  EXPECT_EQ(textOf(otherStack.at("details").asArray()[0], "path"), "stack");

  // The environment "preview" is refused outright, whereas "staging" in the first test got a plan.
  auto unknownEnv = plan(sampleManifest(), "export default 1;", "preview");
  EXPECT_EQ(unknownEnv.status, 422);
  EXPECT_EQ(unknownEnv.code(), "environment_not_found");

  support::Json missingVar = sampleManifest();
  // With no variables left, the worker's URL entry refers to nothing. The issue points at the
  // entry that refers, not at the place where the variable is missing.
  missingVar.asObject()["environments"].asObject()["production"].asObject()["variables"] = support::Object{};
  auto var = plan(missingVar);
  EXPECT_EQ(var.code(), "invalid_reference");
  EXPECT_EQ(textOf(var.at("details").asArray()[0], "path"), "resources.api.env.URL");

  // Leaving the manifest out is a fault of the request body, so it gets invalid_field and not
  // manifest_invalid.
  EXPECT_EQ(post("/shop/plan", json(R"({"environment":"production"})")).code(), "invalid_field");
  // An unknown stack answers 404 even though the empty manifest would not pass either.
  EXPECT_EQ(post("/nope/plan", json(R"({"environment":"production","manifest":{}})")).status, 404);
}

TEST_F(PlanTest, NumbersArriveAsTextAndBecomeManifestValues) {
  // 1.0 reads as version 1; a large unsigned number and a fraction stay what they are for the
  // schema to judge.
  support::Json m = sampleManifest();
  // support::Number is built from text, so the test controls the exact spelling that is sent.
  m.asObject()["version"] = support::Number{"1.0"};
  EXPECT_EQ(plan(m).status, 200);
  // This is 2^64 - 1, the largest unsigned 64-bit value, which does not fit a signed one. The
  // manifest still has version 1.0, which passed above, so the refusal comes from timeout_ms.
  m.asObject()["resources"].asObject()["api"].asObject()["timeout_ms"] = support::Number{"18446744073709551615"};
  EXPECT_EQ(plan(m).status, 422);
  m.asObject()["resources"].asObject()["api"].asObject()["timeout_ms"] = support::Number{"5000.5"};
  EXPECT_EQ(plan(m).code(), "manifest_invalid");
}

}  // namespace
}  // namespace localtest
