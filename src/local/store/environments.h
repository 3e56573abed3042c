// What an environment holds: its running resources and its secrets (names and digests only).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local/store/db.h"
#include "local/store/results.h"
#include "support/json.h"

namespace local::store {

// A resource an environment runs, as the planner compares it.
struct RunningResource {
  std::string kind;
  std::string config;                     // see `deploy::resourceConfig`
  std::optional<std::string> codeDigest;  // workers only
};

struct SecretRow {
  std::string name;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};

Expected<std::map<std::string, RunningResource>> runningResources(Db& db, std::int64_t environmentId);
// Records a created or updated resource as deployed by `deploymentId`.
Expected<void> putResource(Db& db, std::int64_t environmentId, std::int64_t deploymentId,
                           std::string_view name, const RunningResource& r);
// Removes one resource; false when the environment does not run it.
Expected<bool> removeResource(Db& db, std::int64_t environmentId, std::string_view name);
// Removes the environment with its resources and secrets.
Expected<void> removeEnvironment(Db& db, std::int64_t environmentId);
Expected<void> setEnvironmentBranch(Db& db, std::int64_t environmentId, std::string_view branch);

Expected<std::vector<SecretRow>> listSecrets(Db& db, std::int64_t environmentId);
Expected<std::set<std::string>> secretNames(Db& db, std::int64_t environmentId);
Expected<SecretRow> putSecret(Db& db, std::int64_t environmentId, std::string_view name,
                              std::string_view salt, std::string_view digest,
                              std::string_view sealed);
Expected<bool> removeSecret(Db& db, std::int64_t environmentId, std::string_view name);
// What the environment's workers get from now on: its secrets as they are (a deployment starts).
Expected<void> deploySecrets(Db& db, std::int64_t environmentId);

support::Object secretJson(const SecretRow& s);

}  // namespace local::store
