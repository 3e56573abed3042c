// The planner on its own: what a normalised manifest changes in an environment, compared with
// what the environment runs now.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "local/deploy/planner.h"
#include "support/json.h"

namespace {

using local::deploy::makePlan;
using local::deploy::PlanInput;
using local::deploy::resourceConfig;
using local::store::RunningResource;

// The URL is pasted into the JSON text as it is, so it must not contain characters that need
// escaping. Changing it alters a variable's value while the resources themselves stay the same
// text.
support::Object normalized(std::string_view apiUrl = "https://api.example") {
  auto v = support::parseJson(R"({"environments":{"production":{"variables":{"API_URL":")" +
                              std::string(apiUrl) + R"("}}},
    "resources":{
      "api":{"kind":"worker","env":{"KEY":{"type":"secret","ref":"API_KEY"},
                                    "URL":{"type":"variable","ref":"API_URL"}}},
      "db":{"kind":"database"}}})");
  EXPECT_TRUE(v.has_value());
  return v->asObject();
}

// What the environment runs after deploying `doc` with code `digest` for the worker.
std::map<std::string, RunningResource> runningAfter(const support::Object& doc, const std::string& digest) {
  // The values come from production, the environment the tests plan for; a document without it
  // would make at() throw or leave nothing to read.
  const support::Object& variables =
      doc.at("environments").find("production")->find("variables")->asObject();
  std::map<std::string, RunningResource> out;
  for (const auto& [name, r] : doc.at("resources").asObject()) {
    // The worker is recognised by its name, which fits just the document built above.
    bool worker = name == "api";
    // The configuration is built from the resource together with the variables, so a new value
    // changes it even though the manifest refers to the variable by the same name. A database has
    // no code and therefore no digest.
    out[name] = RunningResource{worker ? "worker" : "database", resourceConfig(r, variables),
                                worker ? std::optional<std::string>(digest) : std::nullopt};
  }
  return out;
}

TEST(Planner, ComparesConfigurationAndCodeWithWhatRuns) {
  // Stand for two digests of the usual length; what matters is that they differ.
  const std::string oldCode(64, 'a'), newCode(64, 'b');
  // Both documents have to outlive the cases, which hold pointers to them.
  support::Object doc = normalized(), changedVariable = normalized("https://other.example");
  struct Case {
    std::string what;
    const support::Object* manifest;
    std::map<std::string, RunningResource> running;
    std::string code;
    std::string apiOp, apiReason, dbOp;
  };
  // The database stays a noop when the variable changes because it does not read any. When code
  // and configuration differ together, one update gives both reasons.
  Case cases[] = {
      {"nothing runs yet", &doc, {}, oldCode, "create", "new resource", "create"},
      {"the same again", &doc, runningAfter(doc, oldCode), oldCode, "noop", "unchanged", "noop"},
      {"new code", &doc, runningAfter(doc, oldCode), newCode, "update", "code changed", "noop"},
      {"a variable the worker reads", &changedVariable, runningAfter(doc, oldCode), oldCode, "update",
       "configuration changed", "noop"},
      {"both", &changedVariable, runningAfter(doc, oldCode), newCode, "update",
       "configuration and code changed", "noop"},
  };
  for (const auto& c : cases) {
    PlanInput in;
    // The input takes a pointer, so the manifest must stay alive while the plan is made.
    in.normalized = c.manifest;
    in.environment = "production";
    in.codeDigests = {{"api", c.code}};
    in.running = c.running;
    // The worker asks for this secret; without it the plan would carry an error and the check
    // below would fail.
    in.secrets = {"API_KEY"};
    auto plan = makePlan(in);
    // Stops before the indexed reads below. The api action comes before db.
    ASSERT_EQ(plan.actions.size(), 2u) << c.what;
    EXPECT_TRUE(plan.errors.empty()) << c.what;
    EXPECT_EQ(plan.actions[0].name, "api");
    EXPECT_EQ(plan.actions[0].op, c.apiOp) << c.what;
    EXPECT_EQ(plan.actions[0].reason, c.apiReason) << c.what;
    // The digest sent with the request is on the action in every case, including the noop.
    EXPECT_EQ(plan.actions[0].codeDigest, c.code) << c.what;
    EXPECT_EQ(plan.actions[1].op, c.dbOp) << c.what;
    EXPECT_FALSE(plan.actions[1].codeDigest) << c.what;
  }
}

TEST(Planner, MissingCodeAndSecretsAreErrorsAndDroppedResourcesOrphans) {
  support::Object doc = normalized();
  // The code digests and the secrets are left empty on purpose, and those two gaps are the errors
  // expected below.
  PlanInput in;
  in.normalized = &doc;
  in.environment = "production";
  // The worker already runs, yet that does not make up for the missing code: the error is still
  // reported.
  in.running = runningAfter(doc, std::string(64, 'a'));
  // Runs in the environment but is not in the manifest, which makes it an orphan.
  in.running["old-cache"] = RunningResource{"kv", "{}", std::nullopt};
  auto plan = makePlan(in);

  ASSERT_EQ(plan.errors.size(), 2u);
  // Comparing the encoded text pins the whole error, so an added or renamed field fails here too.
  // The missing code is listed before the missing secret.
  EXPECT_EQ(support::encode(plan.errors[0]).value_or(""),
            R"({"code":"worker_code_missing","message":"No code was sent for worker 'api'.","path":"resources.api.main"})");
  EXPECT_EQ(support::encode(plan.errors[1]).value_or(""),
            R"({"code":"secret_missing","message":"Secret 'API_KEY' is not set for environment 'production'.","path":"resources.api.env.KEY"})");
  ASSERT_EQ(plan.orphans.size(), 1u);
  EXPECT_EQ(plan.orphans[0].name, "old-cache");
  // The orphan becomes a warning with the same code, message and path fields as an error, plus the
  // kind and name of the resource that was left behind.
  EXPECT_EQ(support::encode(local::deploy::orphanWarning(plan.orphans[0])).value_or(""),
            R"({"code":"orphan","kind":"kv","message":"No longer in the manifest; it keeps running until destroyed.","name":"old-cache","path":"resources.old-cache"})");
}

}  // namespace
