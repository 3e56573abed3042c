// Destroy: remove an environment, or one resource of it. Personal tokens only, and the caller
// must repeat "stack-environment" as confirmation.
#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/http/auth.h"
#include "local/http/request.h"
#include "local/store/deployments.h"
#include "local/store/environments.h"
#include "local/store/stacks.h"
#include "support/utf8.h"

namespace local::api {
// Refusals come before the first removal: the token, the body, the stack, the confirmation, the
// environment, a deployment in progress and, when a resource is named, its presence among the
// running ones. What was running is read before anything is removed, because the reply has to list
// it and the store calls below return no such list here.
Expected<Reply> destroy(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  if (auto r = http::requirePersonal(
          *p, "Destroying an environment requires a personal API token, not a stack deploy token.");
      !r)
    return std::unexpected(r.error());
  std::string slug = c.param(1);
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto environment = http::requiredText(*body, "environment");
  if (!environment) return std::unexpected(environment.error());
  auto confirm = http::optionalText(*body, "confirm");
  if (!confirm) return std::unexpected(confirm.error());
  auto resourceIn = http::optionalText(*body, "resource");
  if (!resourceIn) return std::unexpected(resourceIn.error());
  // Absent and blank input both end up as the empty string, which from here on selects the whole
  // environment. A name such as " web " is looked up as "web".
  std::string resource = *resourceIn ? std::string(support::trimSpace(**resourceIn)) : std::string();

  auto stack = store::requireStack(c.db, slug);
  if (!stack) return std::unexpected(stack.error());
  // For stack shop and environment prod the caller must send shop-prod. The hyphen means expected
  // is never empty, so a request without confirm, compared as empty text, is refused here.
  std::string expected = slug + "-" + *environment;
  if (confirm->value_or("") != expected)
    return std::unexpected(invalidField(
        "confirm", fmt::format("Pass confirm '{}' to destroy {}/{}.", expected, slug, *environment)));

  auto env = store::findEnvironment(c.db, stack->id, *environment);
  if (!env) return std::unexpected(env.error());
  if (!*env)
    return std::unexpected(
        notFound(fmt::format("Environment '{}' does not exist in stack '{}'.", *environment, slug)));
  // The check covers the whole environment even when one resource is named, since a deployment
  // could be changing that same resource.
  auto busy = store::environmentBusy(c.db, stack->id, *environment);
  if (!busy) return std::unexpected(busy.error());
  if (*busy)
    return std::unexpected(conflict(
        "deployment_in_progress",
        fmt::format("A deployment of {}/{} is queued or running; destroy it when that ends.", slug,
                    *environment)));

  auto running = store::runningResources(c.db, (*env)->id);
  if (!running) return std::unexpected(running.error());
  support::Array destroyed;
  // Adds one entry to the reply. It captures destroyed by reference, so it must run before that
  // array is moved into out.
  auto record = [&destroyed](const std::string& name, const store::RunningResource& r) {
    support::Object o;
    o["kind"] = r.kind;
    o["name"] = name;
    destroyed.emplace_back(std::move(o));
  };

  if (!resource.empty()) {
    auto it = running->find(resource);
    if (it == running->end())
      return std::unexpected(notFound(fmt::format("{}/{} runs no resource named '{}'.", slug,
                                                  *environment, resource)));
    if (auto r = store::removeResource(c.db, (*env)->id, resource); !r) return std::unexpected(r.error());
    // The iterator is still valid after the removal: it points into the local result held by
    // running, which removeResource is not given.
    record(it->first, it->second);
  } else {
    for (const auto& [name, r] : *running) record(name, r);
    if (auto r = store::removeEnvironment(c.db, (*env)->id); !r) return std::unexpected(r.error());
  }

  support::Object out;
  out["stack"] = slug;
  out["environment"] = *environment;
  // A null resource tells the caller that the whole environment went, not one resource of it.
  out["resource"] = resource.empty() ? support::Json(nullptr) : support::Json(resource);
  out["status"] = "destroyed";
  out["destroyed"] = std::move(destroyed);
  return Reply{200, std::move(out)};
}

}  // namespace local::api
