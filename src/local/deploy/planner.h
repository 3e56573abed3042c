// What a deployment of a normalised manifest would change in an environment, compared with what
// the environment runs now. Pure: the callers gather the state and apply the result.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local/store/environments.h"
#include "local/store/hostnames.h"
#include "support/json.h"

namespace local::deploy {

struct PlannedAction {
  std::string op;  // "create", "update" or "noop"
  std::string kind;
  std::string name;
  std::string reason;
  std::string config;
  std::optional<std::string> codeDigest;
};

struct Orphan {
  std::string kind;
  std::string name;
};

struct Plan {
  std::vector<PlannedAction> actions;  // resources in name order
  std::vector<Orphan> orphans;         // running resources the manifest dropped
  support::Array errors;               // issue objects; a plan with errors cannot be deployed
};

struct PlanInput {
  const support::Object* normalized = nullptr;
  std::string environment;
  std::map<std::string, std::string> codeDigests;  // worker name -> SHA-256 hex of its code
  std::map<std::string, store::RunningResource> running;  // resource name -> what runs now
  std::set<std::string> secrets;                   // names of the environment's secrets
  // Who deploys, and who holds which hostname route: see hostnames.h.
  std::int64_t stackId = 0;
  std::int64_t deploymentId = 0;  // 0 for a plan
  std::vector<store::HostnameClaim> hostnameClaims;
};

// The configuration that decides whether a resource changed: its normalised form plus, for a
// worker, the values of the environment variables it reads (a changed value changes the worker).
std::string resourceConfig(const support::Json& resource, const support::Object& variables);

Plan makePlan(const PlanInput& in);

// The actions of `plan` in the order a deployment applies them: each resource after everything it
// binds, triggers on or names in depends_on, so a worker never starts without what it uses; among
// those free to go, the smallest name first. `normalized` is the manifest the plan was made from.
std::vector<const PlannedAction*> inDependencyOrder(const Plan& plan, const support::Object& normalized);

// The running resources and secret names of an environment, which a plan is made against.
Expected<void> loadEnvironmentState(store::Db& db, std::int64_t environmentId, PlanInput& into);
// Who holds each hostname route, in every stack and environment.
Expected<void> loadHostnameClaims(store::Db& db, PlanInput& into);

// The canonical JSON text of a value (keys in byte order, no white space): what manifest hashes
// and resource configurations are compared by.
std::string canonical(const support::Json& v);

// The answer forms: {"op", "kind", "name", "reason"} and the "orphan" warning.
support::Object actionJson(const PlannedAction& a);
support::Object orphanWarning(const Orphan& o);

}  // namespace local::deploy
