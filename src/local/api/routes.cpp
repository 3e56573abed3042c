/*
 * Binds HTTP methods and path patterns under /api/v1/stacks to the functions that answer them.
 * Patterns are joined from strings in which each "([^/]+)" captures one path segment; endpoints
 * read these by position, so parameter 1 is the stack and parameter 2 the next captured segment.
 * Endpoints that need a service are wrapped in lambdas holding a reference or pointer to it, so
 * those services must outlive the router.
 */
#include "local/api/routes.h"

#include <string>

#include "local/api/endpoints.h"
#include "local/api/worker_requests.h"

namespace local::api {

void registerRoutes(http::Router& router, const Services& services) {
  const std::string stacks = "/api/v1/stacks";
  const std::string stack = stacks + "/([^/]+)";
  const std::string segment = "/([^/]+)";
  deploy::Runner& runner = services.runner;
  const crypto::SecretBox& box = services.secrets;

  router.get(stacks, listStacks);
  router.post(stacks, createStack);
  router.get(stack, showStack);

  router.post(stack + "/plan", plan, false);

  const std::string deployments = stack + "/deployments";
  router.post(deployments, [&runner](Call& c) { return createDeployment(c, runner); });
  router.get(deployments, listDeployments);
  router.get(deployments + segment, showDeployment);
  router.get(deployments + segment + "/events", deploymentEvents);
  router.post(deployments + segment + "/rollback", [&runner](Call& c) { return rollback(c, runner); });

  // A destroy answers once its workers no longer do.
  router.post(stack + "/destroy", [settle = services.settle](Call& c) {
    auto r = destroy(c);
    // Queued only when the destroy succeeded, and run after the commit so that it works from the
    // stored result.
    if (r && settle) c.afterCommit.push_back(settle);
    return r;
  });

  const std::string secrets = stack + "/environments" + segment + "/secrets";
  router.get(secrets, listSecrets);
  router.put(secrets + segment, [&box](Call& c) { return setSecret(c, box); });
  router.del(secrets + segment, deleteSecret);

  // Without a log the route is not registered at all, so the handler can dereference its pointer
  // unchecked.
  if (const runtime::OutputLog* log = services.output)
    router.get(stack + "/environments" + segment + "/workers" + segment + "/output",
               [log](Call& c) { return workerOutput(c, *log); });
  if (const runtime::RequestLog* log = services.requests) {
    const std::string requests = stack + "/environments" + segment + "/workers" + segment + "/requests";
    router.get(requests, [log](Call& c) { return workerRequests(c, *log); });
    router.get(requests + segment, [log](Call& c) { return workerRequest(c, *log); });
  }

  const std::string tokens = stack + "/tokens";
  router.post(tokens, createToken);
  router.get(tokens, listTokens);
  router.del(tokens + segment, revokeToken);
}

}  // namespace local::api
