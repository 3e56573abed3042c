// Who may route a hostname: the table of holders against one claimant.
#include "local/deploy/hostnames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using local::deploy::Claimant;
using local::deploy::hostnameConflicts;
using local::store::HostnameClaim;

// A manifest's resources: each worker with one builtin and one hostname route.
support::Object workers(const std::vector<std::pair<std::string, std::string>>& routes) {
  // The builtin route comes first and the hostname second, which is why the expected paths say
  // routes[1]. Workers are keyed by name, so a name given twice would keep just its last host.
  support::Object out;
  for (const auto& [worker, host] : routes) {
    support::Object builtin, named, resource;
    builtin["type"] = "builtin";
    named["type"] = "hostname";
    named["hostname"] = host;
    resource["kind"] = "worker";
    resource["routes"] = support::Array{support::Json(builtin), support::Json(named)};
    out[worker] = std::move(resource);
  }
  // A resource of another kind, without routes, is in each manifest to show that the check passes
  // over it.
  support::Object kv;
  kv["kind"] = "kv";
  out["cache"] = std::move(kv);
  return out;
}

// "path: message" of each issue.
std::vector<std::string> lines(const support::Array& issues) {
  // The code is the same for all conflicts and is checked here, so the tables below list just path
  // and message.
  std::vector<std::string> out;
  for (const auto& i : issues) {
    EXPECT_EQ(i.find("code")->asString(), "name_conflict");
    out.push_back(i.find("path")->asString() + ": " + i.find("message")->asString());
  }
  return out;
}

TEST(Hostnames, ANameHeldElsewhereIsRefusedAndOnesOwnIsKept) {
  // A claimant is a stack id, an environment and a deployment id, where 0 means a plan that is not
  // running as a deployment.
  const Claimant plan{1, "production", 0};
  const Claimant running{1, "production", 7};
  const std::string path = "resources.web.routes[1].hostname: ";
  struct Case {
    const char* name;
    // A claim lists hostname, stack id, stack name, environment, worker and deployment id. Id 0
    // means the name is being served already; any other id is the running deployment that wants
    // it.
    HostnameClaim claim;
    Claimant who;
    std::vector<std::string> want;
  };
  // Between running deployments the lower id wins: deployment 7 is refused because of 5 but not
  // because of 9. For a plan, 0 is not compared as an id, so deployment 5 blocks it. A name stays
  // with its holder when stack, environment and worker all match; the same worker name in staging
  // is a conflict, and so is a worker of this environment that the manifest has dropped.
  const std::vector<Case> cases = {
      {"another stack serves it", {"shop.test", 2, "beta", "production", "front", 0}, plan,
       {path + "shop.test is already served by worker 'front' of stack 'beta', environment 'production'."}},
      {"another environment serves it", {"shop.test", 1, "alpha", "staging", "web", 0}, plan,
       {path + "shop.test is already served by worker 'web' of stack 'alpha', environment 'staging'."}},
      {"the same worker serves it", {"shop.test", 1, "alpha", "production", "web", 0}, plan, {}},
      {"a worker the manifest dropped serves it", {"shop.test", 1, "alpha", "production", "old", 0}, plan,
       {path + "shop.test is still served by worker 'old' of stack 'alpha', environment 'production', "
               "which is no longer in the manifest; destroy it to free the name."}},
      {"a running deployment claims it", {"shop.test", 2, "beta", "production", "front", 5}, plan,
       {path + "shop.test is being deployed for worker 'front' of stack 'beta', environment "
               "'production' (deployment 5)."}},
      {"an earlier running deployment claims it", {"shop.test", 2, "beta", "production", "front", 5}, running,
       {path + "shop.test is being deployed for worker 'front' of stack 'beta', environment "
               "'production' (deployment 5)."}},
      {"a later running deployment claims it", {"shop.test", 2, "beta", "production", "front", 9}, running, {}},
      {"it claims it itself", {"shop.test", 1, "alpha", "production", "web", 7}, running, {}},
      {"another name", {"other.test", 2, "beta", "production", "front", 0}, plan, {}},
  };
  // The manifest always routes shop.test to worker web, so the claim and the claimant alone decide
  // the outcome.
  for (const auto& c : cases)
    EXPECT_EQ(lines(hostnameConflicts(workers({{"web", "shop.test"}}), c.who, {c.claim})), c.want) << c.name;
}

TEST(Hostnames, TwoWorkersOfOneManifestCannotShareAName) {
  // No outside claims are passed, so the conflict lies within the manifest. Both workers get an
  // issue that names the other one, which lets the reader fix either side, and api with its own
  // name gets none.
  EXPECT_THAT(lines(hostnameConflicts(workers({{"admin", "shop.test"}, {"web", "shop.test"}, {"api", "api.test"}}),
                                      {1, "production", 0}, {})),
              testing::ElementsAre(
                  "resources.admin.routes[1].hostname: shop.test is also routed to worker 'web' of this manifest.",
                  "resources.web.routes[1].hostname: shop.test is also routed to worker 'admin' of this manifest."));
}

}  // namespace
