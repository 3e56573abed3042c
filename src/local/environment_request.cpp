/*
 * Settles who is calling and which stack and environment a request may touch, and reads that
 * environment's recorded state for a plan. Checks go from caller to stack scope to body to
 * environment, and the first failure becomes the answer.
 */
#include "local/environment_request.h"

#include "local/environment_store.h"
#include "local/request.h"

namespace local {

Expected<std::string> requestedEnvironment(const support::Object& body, const Principal& p) {
  auto env = requiredText(body, "environment");
  if (!env) return std::unexpected(env.error());
  if (!validSlug(*env))
    return std::unexpected(invalidField(
        "environment", "Environment names start with a lowercase letter and use only lowercase "
                       "letters, numbers, and hyphens."));
  if (auto r = allowEnvironment(p, *env); !r) return std::unexpected(r.error());
  return std::move(*env);
}

Expected<EnvironmentRequest> environmentRequest(Call& c, std::string_view scope) {
  auto p = authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1);
  if (auto r = allowStack(*p, slug, {scope}); !r) return std::unexpected(r.error());
  auto body = bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto environment = requestedEnvironment(*body, *p);
  if (!environment) return std::unexpected(environment.error());
  // Looked up last, so a deploy token of another stack gets the same refusal from allowStack
  // whether or not this slug exists.
  auto stack = requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  return EnvironmentRequest{std::move(*p), std::move(*body), std::move(*environment),
                            std::move(*stack)};
}

Expected<void> loadEnvironmentState(Db& db, std::int64_t stackId, const std::string& environment,
                                    PlanInput& into) {
  auto env = findEnvironment(db, stackId, environment);
  if (!env) return std::unexpected(env.error());
  // An environment with no row is not an error: `into` keeps what the caller put there.
  if (!*env) return {};
  auto running = runningResources(db, (*env)->id);
  if (!running) return std::unexpected(running.error());
  auto secrets = secretNames(db, (*env)->id);
  if (!secrets) return std::unexpected(secrets.error());
  // Assigned only once both reads have succeeded, so a failure leaves `into` unchanged.
  into.running = std::move(*running);
  into.secrets = std::move(*secrets);
  return {};
}

}  // namespace local
