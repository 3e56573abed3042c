// The request that deploys a loaded manifest with its workers' code, and its idempotency key:
// built the same way by `vmr deploy` and by vmr-local's development loop, so that both send the
// service the same facts.
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "support/json.h"

namespace manifest {

// The environment that a deployment of `doc` goes to, once every variable its workers read is
// there: the "environment_not_found" error of `Environment`, or "invalid_reference" with one
// detail per missing variable.
Result<SelectedEnvironment> DeployableEnvironment(const Document& doc, std::string_view environment);

// SHA-256 of the canonical JSON of {environment, commit, manifest hash, worker code hash}: equal
// content, equal key.
std::string deploymentKey(std::string_view environment, std::string_view commit,
                          std::string_view manifestHash, std::string_view workerCodeHash);

// Where the deployed code comes from. An empty text takes its default: commit "local"; branch
// the environment's own branch, then "main"; no repository URL.
struct CodeOrigin {
  std::string commit;
  std::string branch;
  std::string repoURL;
};

// The body and its idempotency key.
struct DeployRequest {
  support::Object body;
  std::string key;
};

// The body for deploying `doc` to `environment` (whose branch in the manifest is
// `environmentBranch`, possibly empty). `keySuffix` follows the content's key, so that a retry or
// a redeploy of equal content is a new request; `force` lets the service deploy from another
// branch than the environment's. The raw manifest and the code are moved into the body, never
// copied: code can be megabytes.
DeployRequest BuildDeployRequest(Document& doc, std::string_view environment,
                                 std::string_view environmentBranch, WorkerCode bundles,
                                 CodeOrigin origin, std::string_view keySuffix, bool force);

}  // namespace manifest
