// GET /console/api/overview: every stack and environment, with the workers each runs (and where
// they answer), its other resources, its secret names and its current deployment.
#include <fmt/format.h>

#include "local/console/endpoints.h"
#include "local/runtime/deployed.h"
#include "local/store/deployments.h"
#include "local/store/environments.h"
#include "local/store/stacks.h"
#include "local/store/unix_time.h"

namespace local::console {
namespace {

// The console lists every stack there is; a local service has a handful.
constexpr std::int64_t kMaxStacks = 1000;

// Sorts a worker's routes into two lists: addresses built for the apps port, and the hostnames its
// configuration states. Routes that fit neither are left out.
support::Object workerJson(const std::string& name, const support::Json& config, const std::string& environment,
                           const std::string& stack, int appsPort) {
  support::Array urls, hostnames;
  const support::Json* routes = config.find("routes");
  // Missing or malformed routes become an empty array, so the worker is still listed, with no
  // addresses. The loop keeps that temporary array alive until it ends.
  for (const auto& route : routes && routes->isArray() ? routes->asArray() : support::Array{}) {
    const support::Json* type = route.find("type");
    const support::Json* host = route.find("hostname");
    if (type && type->isString() && type->asString() == "builtin" && appsPort > 0)
      urls.emplace_back(fmt::format("http://{}:{}/", runtime::builtinHost(name, environment, stack), appsPort));
    else if (host && host->isString())
      hostnames.emplace_back(host->asString());
  }
  support::Object o;
  o["name"] = name;
  o["urls"] = std::move(urls);
  o["hostnames"] = std::move(hostnames);
  return o;
}

// Does all its reads before building anything, and the first that fails ends the environment's
// entry with that error.
Expected<support::Object> environmentJson(Call& c, const store::StackRow& stack, const store::EnvironmentRow& env,
                                          int appsPort) {
  auto running = store::runningResources(c.db, env.id);
  if (!running) return std::unexpected(running.error());
  auto secrets = store::listSecrets(c.db, env.id);
  if (!secrets) return std::unexpected(secrets.error());
  auto current = store::currentDeployment(c.db, stack.id, env.name);
  if (!current) return std::unexpected(current.error());
  // Kept apart from the current deployment, so the answer can show one in progress beside the one
  // that is in place.
  auto active = store::unfinishedDeployment(c.db, stack.id, env.name);
  if (!active) return std::unexpected(active.error());

  support::Array workers, resources, secretList;
  for (const auto& [name, r] : *running) {
    support::Object res;
    res["name"] = name;
    res["kind"] = r.kind;
    resources.emplace_back(std::move(res));
    // A worker therefore appears twice: by name and kind under "resources", and with its addresses
    // under "workers". Other kinds stop here.
    if (r.kind != "worker") continue;
    // A worker's stored configuration holds its normalised resource beside its variables.
    auto config = support::parseJson(r.config);
    // This points into config, which must stay alive until workerJson returns. If the stored text
    // does not parse or has no "resource", the worker gets a default Json instead of failing the
    // whole overview.
    const support::Json* resource = config ? config->find("resource") : nullptr;
    workers.emplace_back(workerJson(name, resource ? *resource : support::Json(), env.name, stack.slug, appsPort));
  }
  // Copies out the name and time of change and nothing else, so no secret's value enters the
  // answer.
  for (const auto& s : *secrets) {
    support::Object o;
    o["name"] = s.name;
    o["updated_at"] = store::formatTime(s.updatedAt);
    secretList.emplace_back(std::move(o));
  }
  support::Object o;
  o["name"] = env.name;
  o["branch"] = env.branch ? support::Json(*env.branch) : support::Json(nullptr);
  // The outer test of each optional chooses between the deployment and an explicit null, so both
  // keys are present in every environment.
  o["current_deployment"] = *current ? support::Json(store::deploymentJson(**current)) : support::Json(nullptr);
  o["active_deployment"] = *active ? support::Json(store::deploymentJson(**active)) : support::Json(nullptr);
  o["workers"] = std::move(workers);
  o["resources"] = std::move(resources);
  o["secrets"] = std::move(secretList);
  return o;
}

}  // namespace

// Walks stacks, then environments, with several queries for each environment. An error anywhere
// gives up the whole answer rather than returning a partial list.
Expected<Reply> overview(Call& c, int appsPort) {
  auto stacks = store::listStacks(c.db, "", kMaxStacks);
  if (!stacks) return std::unexpected(stacks.error());
  support::Array list;
  for (const auto& stack : *stacks) {
    auto envs = store::listEnvironments(c.db, stack.id);
    if (!envs) return std::unexpected(envs.error());
    support::Array environments;
    for (const auto& env : *envs) {
      auto e = environmentJson(c, stack, env, appsPort);
      if (!e) return std::unexpected(e.error());
      environments.emplace_back(std::move(*e));
    }
    support::Object s = store::stackJson(stack);
    s["environments"] = std::move(environments);
    list.emplace_back(std::move(s));
  }
  support::Object out;
  // Passed on as given, so 0 tells the page that no workers run.
  out["apps_port"] = appsPort;
  out["stacks"] = std::move(list);
  return Reply{200, std::move(out)};
}

}  // namespace local::console
