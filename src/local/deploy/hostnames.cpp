/*
 * Finds the hostname routes of a manifest that cannot be granted and says who stands in the way.
 * hostnameRoutes flattens the workers' routes into one list, hostnameConflicts matches each entry
 * against the claims and the other entries, and holder decides whether a matching claim counts.
 * Nothing is looked up here, so the answer is as current as the claims passed in. One route can
 * bring several issues.
 */
#include "local/deploy/hostnames.h"

#include <optional>

#include <fmt/format.h>

#include "local/error.h"

namespace local::deploy {
namespace {

std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

struct Route {
  std::string worker;
  // Position in the whole routes array, with routes of other types counted, so that the issue path
  // points at the right entry.
  std::size_t index = 0;
  std::string hostname;
};

std::vector<Route> hostnameRoutes(const support::Object& resources) {
  std::vector<Route> out;
  for (const auto& [name, resource] : resources) {
    if (text(resource.find("kind")) != "worker") continue;
    const support::Json* routes = resource.find("routes");
    if (!routes || !routes->isArray()) continue;
    for (std::size_t i = 0; i < routes->asArray().size(); ++i) {
      const support::Json& route = routes->asArray()[i];
      if (text(route.find("type")) == "hostname") out.push_back({name, i, text(route.find("hostname"))});
    }
  }
  return out;
}

// Why `claim` keeps `who` from the name, or nothing when it does not.
std::optional<std::string> holder(const store::HostnameClaim& claim, const Claimant& who,
                                  const support::Object& resources) {
  bool sameEnvironment = claim.stackId == who.stackId && claim.environment == who.environment;
  std::string named = fmt::format("worker '{}' of stack '{}', environment '{}'", claim.worker,
                                  claim.stack, claim.environment);
  // A nonzero id marks a name that a running deployment is putting in place; zero marks one that
  // is being served.
  if (claim.deploymentId != 0) {
    // Deployment 12 passes over claims of 12 and later but gives way to 11. A plan has id 0, so a
    // running deployment of any other environment counts against it.
    if (sameEnvironment || (who.deploymentId != 0 && claim.deploymentId >= who.deploymentId))
      return std::nullopt;
    return fmt::format("{} is being deployed for {} (deployment {}).", claim.hostname, named,
                       claim.deploymentId);
  }
  if (!sameEnvironment) return fmt::format("{} is already served by {}.", claim.hostname, named);
  // This deployment replaces the routes of the workers it holds.
  if (resources.contains(claim.worker)) return std::nullopt;
  return fmt::format("{} is still served by {}, which is no longer in the manifest; destroy it "
                     "to free the name.",
                     claim.hostname, named);
}

}  // namespace

support::Array hostnameConflicts(const support::Object& resources, const Claimant& who,
                                 const std::vector<store::HostnameClaim>& claims) {
  support::Array out;
  std::vector<Route> routes = hostnameRoutes(resources);
  for (const Route& r : routes) {
    std::string path = fmt::format("resources.{}.routes[{}].hostname", r.worker, r.index);
    for (const auto& claim : claims) {
      // Names are compared byte for byte, without folding case.
      if (claim.hostname != r.hostname) continue;
      if (auto why = holder(claim, who, resources)) out.push_back(issue("name_conflict", path, *why));
    }
    // Both sides report: if workers a and b route the same name, one issue at a's path names b and
    // another at b's path names a. A name repeated within one worker is not a conflict here.
    for (const Route& other : routes)
      if (other.hostname == r.hostname && other.worker != r.worker)
        out.push_back(issue("name_conflict", path,
                            fmt::format("{} is also routed to worker '{}' of this manifest.",
                                        r.hostname, other.worker)));
  }
  return out;
}

}  // namespace local::deploy
