// An environment as it was before a deployment changed it (its resources, the secret values its
// workers were handed and the branch it deploys from), kept so that a deployment that cannot go
// live can put it back exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/store/db.h"
#include "local/store/results.h"

namespace local::store {

struct EnvironmentSnapshot {
  struct Resource {
    std::string name, kind, config;
    std::optional<std::string> codeDigest;
    std::int64_t deploymentId = 0, updatedAt = 0;
  };
  struct DeployedSecret {
    std::string name, sealed;
  };
  std::int64_t environmentId = 0;
  std::vector<Resource> resources;
  std::vector<DeployedSecret> secrets;
  std::optional<std::string> branch;
};

Expected<EnvironmentSnapshot> snapshotEnvironment(Db& db, std::int64_t environmentId);
// Makes the environment's resources, deployed secrets and branch what `snapshot` holds.
Expected<void> restoreEnvironment(Db& db, const EnvironmentSnapshot& snapshot);

}  // namespace local::store
