// A hostname answers for one worker. A manifest may not route a hostname that a worker of
// another stack or environment serves (or a running deployment of one is putting in place), that
// a worker of its environment which it no longer holds still serves, or that two of its own
// workers share. The worker that holds a name keeps it through its own deployments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local/store/hostnames.h"
#include "support/json.h"

namespace local::deploy {

// Who deploys: the stack, the environment and, once it runs, the deployment (0 for a plan).
struct Claimant {
  std::int64_t stackId = 0;
  std::string environment;
  std::int64_t deploymentId = 0;
};

// "name_conflict" issues at resources.W.routes[i].hostname, each naming the holder. Of the
// running deployments, only earlier ones count against a running one, so that of two that
// claim one name at once the first goes ahead.
support::Array hostnameConflicts(const support::Object& resources, const Claimant& who,
                                 const std::vector<store::HostnameClaim>& claims);

}  // namespace local::deploy
