// Pieces shared by the plan and deploy endpoints: the environment a request names and the state
// of that environment that a plan is made against.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/deploy/planner.h"
#include "local/http/auth.h"
#include "local/http/router.h"
#include "local/store/stacks.h"

namespace local::api {

// The "environment" member: required, a valid name, and within the caller's limit.
Expected<std::string> requestedEnvironment(const support::Object& body, const http::Principal& p);

// What plan and deploy check before anything else, in this order: the caller, its right to
// `scope` on the stack of the path, the body, the environment the body names, and the stack.
struct EnvironmentRequest {
  http::Principal principal;
  support::Object body;
  std::string environment;
  store::StackRow stack;
};
Expected<EnvironmentRequest> environmentRequest(http::Call& c, std::string_view scope);

// The running resources and secret names of an environment (empty when it does not exist yet),
// and who holds each hostname route.
Expected<void> loadRequestedEnvironment(store::Db& db, std::int64_t stackId,
                                        const std::string& environment, deploy::PlanInput& into);

}  // namespace local::api
