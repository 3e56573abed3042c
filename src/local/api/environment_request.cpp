/*
 * Turns a plan or deploy request into checked values, then fills the planner's input with the
 * stored state of the environment it names. environmentRequest authenticates the caller and calls
 * requestedEnvironment for the body's part; its result supplies the stack id and environment name
 * that loadRequestedEnvironment takes. The first failing check ends the work and its error is
 * passed on unchanged.
 */
#include "local/api/environment_request.h"

#include "local/http/request.h"
#include "local/store/environments.h"

namespace local::api {

Expected<std::string> requestedEnvironment(const support::Object& body, const http::Principal& p) {
  auto env = http::requiredText(body, "environment");
  if (!env) return std::unexpected(env.error());
  if (!http::validSlug(*env))
    return std::unexpected(invalidField(
        "environment", "Environment names start with a lowercase letter and use only lowercase "
                       "letters, numbers, and hyphens."));
  if (auto r = http::allowEnvironment(p, *env); !r) return std::unexpected(r.error());
  return std::move(*env);
}

Expected<EnvironmentRequest> environmentRequest(http::Call& c, std::string_view scope) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1);
  // The right to the stack is settled before the body is parsed and before the stack is looked up,
  // so a refused caller gets the same answer whether or not the stack exists.
  if (auto r = http::allowStack(*p, slug, {scope}); !r) return std::unexpected(r.error());
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto environment = requestedEnvironment(*body, *p);
  if (!environment) return std::unexpected(environment.error());
  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  return EnvironmentRequest{std::move(*p), std::move(*body), std::move(*environment),
                            std::move(*stack)};
}

Expected<void> loadRequestedEnvironment(store::Db& db, std::int64_t stackId,
                                        const std::string& environment, deploy::PlanInput& into) {
  // Set before the claims are loaded, because loadHostnameClaims receives the input itself and no
  // separate stack id.
  into.stackId = stackId;
  if (auto claims = deploy::loadHostnameClaims(db, into); !claims) return claims;
  auto env = store::findEnvironment(db, stackId, environment);
  if (!env) return std::unexpected(env.error());
  // Not an error: a first deployment names an environment that has no row yet. The hostname claims
  // are already loaded by then, so they still count in its plan.
  if (!*env) return {};
  return deploy::loadEnvironmentState(db, (*env)->id, into);
}

}  // namespace local::api
