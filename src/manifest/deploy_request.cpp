/*
 * Checks that an environment can be deployed and turns a loaded document into the request body
 * with its idempotency key. The key is a hash over the environment, commit, normalised manifest
 * and worker code, while the body carries the raw manifest. Building the request consumes its
 * inputs: the document's raw map is left moved-from, so a caller must not read it afterwards.
 */
#include "manifest/deploy_request.h"

#include "support/sha256.h"

namespace manifest {

using support::Json;
using support::Object;

Result<SelectedEnvironment> DeployableEnvironment(const Document& doc, std::string_view environment) {
  auto selected = Environment(&doc, environment);
  if (!selected) return selected;
  // The environment has to be found first: for an unknown one this list is empty and would look
  // like success.
  if (auto missing = MissingVariableReferences(&doc, environment); !missing.empty())
    return std::unexpected(Error{"invalid_reference", "", "The manifest references missing variables.",
                                 std::move(missing)});
  return selected;
}

std::string deploymentKey(std::string_view environment, std::string_view commit,
                          std::string_view manifestHash, std::string_view workerCodeHash) {
  Object record;
  record.emplace("environment", Json(environment));
  record.emplace("commit", Json(commit));
  record.emplace("manifest", Json(manifestHash));
  record.emplace("worker_code", Json(workerCodeHash));
  // Only text goes in, and text always encodes.
  return support::sha256Hex(CanonicalJSON(Json(std::move(record))).value_or(""));
}

DeployRequest BuildDeployRequest(Document& doc, std::string_view environment,
                                 std::string_view environmentBranch, WorkerCode bundles,
                                 CodeOrigin origin, std::string_view keySuffix, bool force) {
  // Defaults are settled before hashing, so an empty commit and the text "local" give the same
  // key.
  std::string commit = origin.commit.empty() ? "local" : std::move(origin.commit);
  std::string ref = !origin.branch.empty()        ? std::move(origin.branch)
                    : !environmentBranch.empty() ? std::string(environmentBranch)
                                                 : "main";
  // Hashing comes before the moves below, which empty the code texts. Ref, repository URL and
  // force stay out of the hash: requests that differ only in those share a key unless the suffix
  // differs.
  std::string key = deploymentKey(environment, commit, ManifestHash(doc.normalized),
                                  WorkerCodeHash(bundles));
  key += keySuffix;

  Object body;
  body.emplace("environment", Json(environment));
  body.emplace("manifest", Json(std::move(doc.raw)));
  body.emplace("commit", Json(std::move(commit)));
  body.emplace("ref", Json(std::move(ref)));
  body.emplace("idempotency_key", Json(key));
  if (!origin.repoURL.empty()) body.emplace("repo_url", Json(std::move(origin.repoURL)));
  if (!bundles.empty()) {
    Object workers;
    // Bound by non-const reference so that each code text can be moved out.
    for (auto& [name, code] : bundles) {
      Object worker;
      worker.emplace("code", Json(std::move(code)));
      workers.emplace(name, Json(std::move(worker)));
    }
    body.emplace("workers", Json(std::move(workers)));
  }
  if (force) body.emplace("force", Json(true));
  return {std::move(body), std::move(key)};
}

}  // namespace manifest
