/*
 * Reads from the store what should be running: the workers with their code, environment values and
 * triggers, the other resources, and the environments whose deployment is still under way.
 * readDeployed() opens the secrets first, because each worker's env is filled from them as its row
 * is read. workerFromResource() turns the resource JSON into a worker without its identity, code,
 * env or fingerprint, which readDeployed() adds. Wrongly typed fields fall back to a default or
 * are skipped, while a failed query or commit fails the whole read.
 */
#include "local/runtime/deployed.h"

#include <charconv>
#include <cstdio>
#include <map>

#include "local/store/results.h"
#include "support/sha256.h"

namespace local::runtime {
namespace {

// Accepts the null that find() gives for a missing key, so callers can chain the two; missing and
// non-string values both become empty.
std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

int integer(const support::Json* v, int fallback) {
  if (!v) return fallback;
  if (v->isInt()) return static_cast<int>(v->asInt());
  if (v->isNumberText()) {
    const std::string& t = v->asNumberText().text;
    long long n = 0;
    // The whole text must be a positive integer below 1073741824, which fits an int. "128" passes;
    // "1e3" stops at the "e" and gives the fallback.
    if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        ec == std::errc() && p == t.data() + t.size() && n > 0 && n < (1LL << 30))
      return static_cast<int>(n);
  }
  return fallback;
}

}  // namespace

std::string builtinHost(const std::string& name, const std::string& environment, const std::string& stack) {
  // The name "api" in "production" of the stack "shop" gives "api.production.shop.localhost".
  return name + "." + environment + "." + stack + ".localhost";
}

// The qualifier is needed: plain builtinHost would find this member, which takes no arguments.
std::string DeployedWorker::builtinHost() const { return runtime::builtinHost(name, environment, stack); }

DeployedWorker workerFromResource(const support::Json& resource) {
  DeployedWorker w;
  w.main = text(resource.find("main"));
  w.memoryMb = integer(resource.find("memory_mb"), 128);
  w.timeoutMs = integer(resource.find("timeout_ms"), 10000);
  if (const support::Json* b = resource.find("bindings"); b && b->isObject())
    for (const auto& [alias, entry] : b->asObject())
      w.bindings.push_back({text(entry.find("type")), text(entry.find("ref")), alias,
                            text(entry.find("scope"))});
  if (const support::Json* t = resource.find("triggers"); t && t->isArray())
    w.triggers = readTriggers(t->asArray());
  if (const support::Json* routes = resource.find("routes"); routes && routes->isArray()) {
    for (const auto& route : routes->asArray()) {
      std::string type = text(route.find("type"));
      // Routes of other types are passed over.
      if (type == "builtin") w.builtin = true;
      else if (type == "hostname") w.hostnames.push_back(text(route.find("hostname")));
    }
  }
  return w;
}

Expected<DeployedState> readDeployed(store::Db& db, const crypto::SecretBox& box) {
  // All queries share one read transaction, so that a deployment finishing between them does not
  // pair old secrets with new configuration.
  auto tx = store::Transaction::begin(db, store::Transaction::Mode::Read);
  if (!tx) return std::unexpected(store::failure(tx.error()));
  DeployedState out;
  // DISTINCT, since several running deployments can match one environment.
  auto settling = store::checked(db.query(
      "SELECT DISTINCT e.id FROM environments e JOIN deployments d ON d.stack_id = e.stack_id "
      "AND d.environment = e.name WHERE d.status = 'running'"));
  if (!settling) return std::unexpected(settling.error());
  for (const store::Row& r : *settling) out.settling.insert(r.integer(0));

  // Secret values by environment, as its last deployment handed them over; a secret that does
  // not open (sealed under another key) is left out, as if it were not set.
  std::map<std::int64_t, std::map<std::string, std::string>> secrets;
  auto sealed = store::checked(db.query("SELECT environment_id, name, sealed FROM deployed_secrets"));
  if (!sealed) return std::unexpected(sealed.error());
  for (const store::Row& r : *sealed) {
    std::int64_t env = r.integer(0);
    std::string name = r.text(1);
    if (auto v = box.open(r.text(2), crypto::secretContext(env, name))) secrets[env][name] = std::move(*v);
    else std::fprintf(stderr, "secret %s of environment %lld cannot be opened; set it again\n",
                      name.c_str(), static_cast<long long>(env));
  }

  // The LEFT JOIN keeps resources that have no code blob, such as buckets; an inner join would
  // drop them. The sort gives callers the same order on each read.
  auto rows = store::checked(db.query(
      "SELECT e.id, s.slug, e.name, r.name, r.kind, r.config, b.content, r.code_digest "
      "FROM resources r JOIN environments e ON e.id = r.environment_id "
      "JOIN stacks s ON s.id = e.stack_id LEFT JOIN blobs b ON b.digest = r.code_digest "
      "ORDER BY s.slug, e.name, r.name"));
  if (!rows) return std::unexpected(rows.error());
  for (const store::Row& r : *rows) {
    std::int64_t envId = r.integer(0);
    std::string kind = r.text(4);
    auto config = support::parseJson(r.text(5));
    if (kind != "worker") {
      const support::Json* res = config ? config->find("resource") : nullptr;
      // A resource other than a worker is listed even when its config cannot be parsed, with an
      // empty value in its place; a worker in that state is skipped below.
      out.resources.push_back({envId, r.text(3), kind, res ? *res : support::Json()});
      continue;
    }
    if (!config || !config->isObject()) continue;
    const support::Json* resource = config->find("resource");
    const support::Json* variables = config->find("variables");
    if (!resource || !resource->isObject()) continue;

    DeployedWorker w = workerFromResource(*resource);
    w.environmentId = envId;
    w.stack = r.text(1);
    w.environment = r.text(2);
    w.name = r.text(3);
    w.code = r.text(6);
    // Collects the secrets this worker really uses, as NAME=value lines, for the fingerprint. That
    // joins the code digest, the whole config text and the digest of these lines, so a change to a
    // plain variable stored in the config shows there too.
    std::string secretValues;
    if (const support::Json* env = resource->find("env"); env && env->isObject()) {
      for (const auto& [name, entry] : env->asObject()) {
        std::string type = text(entry.find("type")), ref = text(entry.find("ref"));
        if (type == "variable") {
          const support::Json* v = variables ? variables->find(ref) : nullptr;
          // A variable that is missing or no string leaves the name unset instead of setting it to
          // empty.
          if (v && v->isString()) w.env[name] = v->asString();
        } else if (type == "secret") {
          // operator[] adds an empty map for an environment without secrets, so the lookup just
          // finds nothing.
          auto& values = secrets[envId];
          if (auto it = values.find(ref); it != values.end()) {
            w.env[name] = it->second;
            // The line uses the name the worker sees, not the secret's own, so two names for one
            // secret each add a line.
            secretValues += name + "=" + it->second + "\n";
          }
        }
      }
    }
    // A changed secret value restarts the worker; only its digest is kept here.
    w.fingerprint = r.text(7) + "|" + r.text(5) + "|" + support::sha256Hex(secretValues);
    out.workers.push_back(std::move(w));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(store::failure(c.error()));
  return out;
}

}  // namespace local::runtime
