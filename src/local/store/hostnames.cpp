/*
 * Gathers hostname claims in two passes over the database: first the workers recorded in
 * `resources`, then the manifests of deployments whose status is `running`. Both passes hand a
 * normalised resource to `addRoutes`, which appends one claim per hostname route. Nothing is
 * merged, so a worker that is being redeployed with the same hostname appears twice, told apart by
 * `deploymentId`.
 */
#include "local/store/hostnames.h"

#include "local/store/results.h"
#include "support/json.h"

namespace local::store {
namespace {

// A missing key and a value that isn't a string both read as empty, so the comparisons below
// simply don't match.
std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

// The hostname routes of one normalised worker resource.
void addRoutes(const support::Json& resource, const HostnameClaim& who,
               std::vector<HostnameClaim>& out) {
  if (text(resource.find("kind")) != "worker") return;
  const support::Json* routes = resource.find("routes");
  if (!routes || !routes->isArray()) return;
  for (const auto& route : routes->asArray()) {
    if (text(route.find("type")) != "hostname") continue;
    // `who` is a template with everything but the hostname filled in; each route gets its own
    // copy.
    HostnameClaim c = who;
    c.hostname = text(route.find("hostname"));
    out.push_back(std::move(c));
  }
}

}  // namespace

Expected<std::vector<HostnameClaim>> hostnameClaims(Db& db) {
  std::vector<HostnameClaim> out;
  // Resources keep {"resource": ..., "variables": ...}; see deploy::resourceConfig.
  auto serving = checked(db.query(
      "SELECT s.id, s.slug, e.name, r.name, r.config FROM resources r "
      "JOIN environments e ON e.id = r.environment_id JOIN stacks s ON s.id = e.stack_id "
      "WHERE r.kind = 'worker'"));
  if (!serving) return std::unexpected(serving.error());
  for (const Row& r : *serving) {
    auto config = support::parseJson(r.text(4));
    const support::Json* resource = config ? config->find("resource") : nullptr;
    // A deployment id of 0 marks the route as served now.
    if (resource) addRoutes(*resource, {"", r.integer(0), r.text(1), r.text(2), r.text(3), 0}, out);
  }
  auto running = checked(db.query(
      "SELECT d.id, s.id, s.slug, d.environment, d.normalized FROM deployments d "
      "JOIN stacks s ON s.id = d.stack_id WHERE d.status = 'running'"));
  if (!running) return std::unexpected(running.error());
  for (const Row& r : *running) {
    auto manifest = support::parseJson(r.text(4));
    const support::Json* resources = manifest ? manifest->find("resources") : nullptr;
    // A manifest that doesn't parse, or has no `resources` object, adds no claims and doesn't stop
    // the pass.
    if (!resources || !resources->isObject()) continue;
    for (const auto& [name, resource] : resources->asObject())
      addRoutes(resource, {"", r.integer(1), r.text(2), r.text(3), name, r.integer(0)}, out);
  }
  return out;
}

}  // namespace local::store
