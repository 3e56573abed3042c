// Who holds each hostname route: the workers that serve one now, and the workers of deployments
// that are running and will serve one once they finish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local/error.h"
#include "local/store/db.h"

namespace local::store {

struct HostnameClaim {
  std::string hostname;
  std::int64_t stackId = 0;
  std::string stack, environment, worker;
  // The running deployment that puts the route in place; 0 for a worker that serves it now.
  std::int64_t deploymentId = 0;
};

// Every hostname route of every worker that runs and of every running deployment's manifest.
Expected<std::vector<HostnameClaim>> hostnameClaims(Db& db);

}  // namespace local::store
