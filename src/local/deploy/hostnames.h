// A hostname answers for one worker. A manifest may not route a hostname that a worker of
// another stack or environment serves (or a running deployment of one is putting in place), that
// a worker of its environment which it no longer holds still serves, or that two of its own
// workers share. The worker that holds a name keeps it through its own deployments.
//
// Nor may it route a name that is not a worker's own: an IP address, localhost or a name under
// it. The console answers at 127.0.0.1 and localhost (console/request_guard.cpp), and a browser
// sends a worker served there the console's session cookie; names under localhost are this
// machine's too, and those of builtin routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Why `hostname` may not be a hostname route, or nothing when it may. Read as a resolver or a
// browser reads it, whatever the manifest's own checks let through: in any letter case, with
// final dots, IPv6 with or without brackets, and IPv4 in every form inet_aton takes ("127.1",
// "0x7f.1", "2130706433", "0177.0.0.1"): any name whose last label is a number, which a browser
// reads as an address or refuses.
std::optional<std::string> refusedHostname(std::string_view hostname);

// The problems of a manifest's hostname routes, at resources.W.routes[i].hostname:
// "hostname_reserved" for a name refusedHostname refuses, and "name_conflict" for one held
// elsewhere, naming the holder. Of the running deployments, only earlier ones count against a
// running one, so that of two that claim one name at once the first goes ahead.
support::Array hostnameConflicts(const support::Object& resources, const Claimant& who,
                                 const std::vector<store::HostnameClaim>& claims);

}  // namespace local::deploy
