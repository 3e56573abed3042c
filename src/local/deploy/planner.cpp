/*
 * Works out a deployment as a comparison of texts: resourceConfig turns each resource into
 * canonical JSON, and makePlan sets it and the code digest against what the environment runs. The
 * two load functions fill their parts of the PlanInput before makePlan is called; `normalized`
 * must be set by then, for makePlan reads through the pointer. inDependencyOrder then sorts the
 * resulting actions for applying. Problems are collected in the plan's errors while planning goes
 * on, so one pass reports them together.
 */
#include "local/deploy/planner.h"

#include <fmt/format.h>

#include "local/deploy/hostnames.h"
#include "local/error.h"
#include "manifest/pipeline.h"

namespace local::deploy {
namespace {

std::string textAt(const support::Json& o, std::string_view key) {
  const support::Json* v = o.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// Shared and static, so objectAt and objectIn can return a reference when the key is missing or
// holds no object. Otherwise the reference points into the argument, which must outlive it.
const support::Object& emptyObject() {
  static const support::Object empty;
  return empty;
}

const support::Object& objectAt(const support::Json& o, std::string_view key) {
  const support::Json* v = o.find(key);
  return v && v->isObject() ? v->asObject() : emptyObject();
}

const support::Object& objectIn(const support::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isObject() ? it->second.asObject() : emptyObject();
}

}  // namespace

std::string resourceConfig(const support::Json& resource, const support::Object& variables) {
  support::Object used;
  if (textAt(resource, "kind") == "worker") {
    for (const auto& [key, entry] : objectAt(resource, "env")) {
      if (textAt(entry, "type") != "variable") continue;
      std::string ref = textAt(entry, "ref");
      auto it = variables.find(ref);
      // An undefined variable is recorded as null, so defining it later changes the text and
      // updates the worker. A variable the worker does not read is left out: with only A read, a
      // new value of B leaves the result as it was.
      used[ref] = it != variables.end() ? it->second : support::Json(nullptr);
    }
  }
  support::Object config;
  config["resource"] = resource;
  config["variables"] = std::move(used);
  return canonical(support::Json(std::move(config)));
}

Plan makePlan(const PlanInput& in) {
  Plan plan;
  const support::Object& envs = objectIn(*in.normalized, "environments");
  auto envIt = envs.find(in.environment);
  const support::Object& variables =
      envIt != envs.end() ? objectAt(envIt->second, "variables") : emptyObject();
  const support::Object& resources = objectIn(*in.normalized, "resources");

  for (const auto& [name, resource] : resources) {
    PlannedAction a;
    a.kind = textAt(resource, "kind");
    a.name = name;
    a.config = resourceConfig(resource, variables);
    bool worker = a.kind == "worker";
    if (worker) {
      if (auto d = in.codeDigests.find(name); d != in.codeDigests.end()) {
        a.codeDigest = d->second;
      } else {
        // The client leaves out the digest of a worker whose file it could not read; say which
        // file, as the manifest names it, since nothing else reaches the user.
        std::string main = textAt(resource, "main");
        std::string message =
            main.empty() ? fmt::format("No code was sent for worker '{}'.", name)
                         : fmt::format("The client could not read '{}', so no code was sent for worker '{}'.",
                                       main, name);
        plan.errors.push_back(issue("worker_code_missing", fmt::format("resources.{}.main", name), message));
      }
      for (const auto& [key, entry] : objectAt(resource, "env")) {
        if (textAt(entry, "type") != "secret") continue;
        std::string ref = textAt(entry, "ref");
        // Only the name is checked, and a secret's value is not part of the config, so a changed
        // value alone leaves the worker a noop.
        if (in.secrets.contains(ref)) continue;
        plan.errors.push_back(issue("secret_missing", fmt::format("resources.{}.env.{}", name, key),
                                    fmt::format("Secret '{}' is not set for environment '{}'.", ref,
                                                in.environment)));
      }
    }

    auto running = in.running.find(name);
    if (running == in.running.end()) {
      a.op = "create";
      a.reason = "new resource";
    } else {
      bool configChanged = running->second.config != a.config;
      // A worker without a digest already has its error above, so missing code is not counted as
      // changed code as well.
      bool codeChanged = worker && a.codeDigest && running->second.codeDigest != a.codeDigest;
      if (configChanged && codeChanged) {
        a.op = "update";
        a.reason = "configuration and code changed";
      } else if (configChanged) {
        a.op = "update";
        a.reason = "configuration changed";
      } else if (codeChanged) {
        a.op = "update";
        a.reason = "code changed";
      } else {
        a.op = "noop";
        a.reason = "unchanged";
      }
    }
    plan.actions.push_back(std::move(a));
  }

  for (const auto& [name, running] : in.running)
    if (!resources.contains(name)) plan.orphans.push_back(Orphan{running.kind, name});
  for (auto& conflict : hostnameConflicts(resources, {in.stackId, in.environment, in.deploymentId},
                                          in.hostnameClaims))
    plan.errors.push_back(std::move(conflict));
  return plan;
}

// Returns pointers into plan.actions, so the plan must outlive them and its actions must not be
// changed meanwhile. Works by repeatedly releasing the resources whose last dependency has just
// gone out.
std::vector<const PlannedAction*> inDependencyOrder(const Plan& plan, const support::Object& normalized) {
  std::map<std::string, const PlannedAction*> byName;
  for (const PlannedAction& a : plan.actions) byName[a.name] = &a;
  // Only the plan's own resources count: the manifest was checked, so every name a resource
  // depends on is one of them.
  std::map<std::string, std::set<std::string>> waiting;
  for (auto& [name, deps] : manifest::dependencyGraph(objectIn(normalized, "resources"))) {
    if (!byName.contains(name)) continue;
    // A name outside the plan, or the resource's own, would never be struck off by another
    // resource going out, and the resource would be held back to the end.
    std::erase_if(deps, [&](const std::string& d) { return !byName.contains(d) || d == name; });
    waiting[name] = std::move(deps);
  }
  std::set<std::string> ready;
  for (const auto& [name, a] : byName)
    if (!waiting.contains(name) || waiting[name].empty()) ready.insert(name);
  for (const auto& name : ready) waiting.erase(name);

  std::vector<const PlannedAction*> out;
  while (!ready.empty()) {
    // The set is sorted and newly freed names join it at once: with a and z ready and b waiting
    // for a, the order is a, b, z.
    std::string next = *ready.begin();
    ready.erase(ready.begin());
    out.push_back(byName[next]);
    for (auto it = waiting.begin(); it != waiting.end();) {
      // erase gives 1 only if `next` was among the dependencies, so a resource moves to `ready`
      // exactly when its last one goes out.
      if (it->second.erase(next) && it->second.empty()) {
        ready.insert(it->first);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A cycle cannot pass the manifest's checks; should one get here, its resources go last, by name.
  for (const auto& [name, deps] : waiting) out.push_back(byName[name]);
  return out;
}

Expected<void> loadEnvironmentState(store::Db& db, std::int64_t environmentId, PlanInput& into) {
  auto running = store::runningResources(db, environmentId);
  if (!running) return std::unexpected(running.error());
  auto secrets = store::secretNames(db, environmentId);
  if (!secrets) return std::unexpected(secrets.error());
  // Stored only after both reads succeed, so a failure leaves `into` as it was.
  into.running = std::move(*running);
  into.secrets = std::move(*secrets);
  return {};
}

Expected<void> loadHostnameClaims(store::Db& db, PlanInput& into) {
  auto claims = store::hostnameClaims(db);
  if (!claims) return std::unexpected(claims.error());
  into.hostnameClaims = std::move(*claims);
  return {};
}

std::string canonical(const support::Json& v) {
  auto text = support::encode(v);
  return text ? *text : std::string();
}

support::Object actionJson(const PlannedAction& a) {
  support::Object o;
  o["op"] = a.op;
  o["kind"] = a.kind;
  o["name"] = a.name;
  o["reason"] = a.reason;
  return o;
}

support::Object orphanWarning(const Orphan& o) {
  support::Json w = issue("orphan", "resources." + o.name,
                          "No longer in the manifest; it keeps running until destroyed.");
  w.asObject()["kind"] = o.kind;
  w.asObject()["name"] = o.name;
  // asObject gives a reference into `w`, so without the move the object would be copied.
  return std::move(w.asObject());
}

}  // namespace local::deploy
