// The endpoints, one family per file, all below /api/v1/stacks.
#pragma once

#include "local/router.h"
#include "local/runner.h"
#include "local/runtime/secret_box.h"

namespace local {

inline constexpr const char* kApiPrefix = "/api/v1/stacks";
// One path segment of a route pattern.
inline constexpr const char* kSegment = "([^/]+)";

void registerStackRoutes(Router& router);
void registerPlanRoutes(Router& router);
void registerDeploymentRoutes(Router& router, Runner& runner);
void registerDestroyRoutes(Router& router);
void registerSecretRoutes(Router& router, const runtime::SecretBox& box);
void registerTokenRoutes(Router& router);

}  // namespace local
