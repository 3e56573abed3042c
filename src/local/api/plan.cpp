// Plan: what a deployment of the manifest would change, without changing anything.
#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/api/environment_request.h"
#include "local/api/manifest_input.h"
#include "local/deploy/planner.h"

namespace local::api {
namespace {

// Uppercase digits are refused, which leaves one spelling per digest and lets digests be compared
// as plain text.
bool hexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Maps worker names to code digests. An absent or null member gives an empty map and is no error.
// One bad entry refuses the whole request, with the worker's name in the field, as in
// worker_digests.api. Names are not checked against the manifest here.
Expected<std::map<std::string, std::string>> workerDigests(const support::Object& body) {
  std::map<std::string, std::string> out;
  auto it = body.find("worker_digests");
  if (it == body.end() || it->second.isNull()) return out;
  if (!it->second.isObject())
    return std::unexpected(invalidField("worker_digests", "worker_digests must be an object."));
  for (const auto& [name, v] : it->second.asObject()) {
    if (!v.isString() || !hexDigest(v.asString()))
      return std::unexpected(invalidField("worker_digests." + name,
                                          "Send each digest as 64 lowercase hexadecimal characters."));
    out[name] = v.asString();
  }
  return out;
}

}  // namespace

// Reads stored state, computes the actions and builds the reply; no store call here writes. The
// manifest is validated before the digests, so its errors are reported first.
Expected<Reply> plan(Call& c) {
  auto req = environmentRequest(c, "plan");
  if (!req) return std::unexpected(req.error());
  const std::string& environment = req->environment;

  auto manifest =
      validateManifest(support::member(req->body, "manifest"), req->stack.slug, environment);
  if (!manifest) return std::unexpected(manifest.error());
  auto digests = workerDigests(req->body);
  if (!digests) return std::unexpected(digests.error());

  deploy::PlanInput in;
  // A pointer, not a copy: manifest has to stay alive and unmoved until makePlan has returned.
  in.normalized = &manifest->normalized;
  in.environment = environment;
  in.codeDigests = std::move(*digests);
  // An environment without a row leaves the running state unfilled, so the plan is made as for a
  // first deployment.
  if (auto r = loadRequestedEnvironment(c.db, req->stack.id, environment, in); !r)
    return std::unexpected(r.error());
  deploy::Plan plan = deploy::makePlan(in);

  support::Array actions, warnings;
  for (const auto& a : plan.actions) actions.emplace_back(deploy::actionJson(a));
  for (const auto& o : plan.orphans) warnings.emplace_back(deploy::orphanWarning(o));
  support::Object out;
  out["environment"] = environment;
  out["manifest_hash"] = manifest->hash;
  out["actions"] = std::move(actions);
  out["warnings"] = std::move(warnings);
  // Errors found while planning travel inside a 200 reply, next to the actions. A caller has to
  // read this member, as the status alone does not show them.
  out["errors"] = std::move(plan.errors);
  support::Object answer;
  answer["plan"] = std::move(out);
  return Reply{200, std::move(answer)};
}

}  // namespace local::api
