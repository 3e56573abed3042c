/*
 * Resolves the captures of a console path to rows of the store, in the order stack, environment,
 * resource. Each step needs the id found by the one before, and the first that fails ends the
 * lookup with its error.
 */
#include "local/console/places.h"

#include <fmt/format.h>

#include "local/store/environments.h"

namespace local::console {

Expected<EnvironmentPlace> environmentOf(http::Call& c) {
  auto stack = store::requireStack(c.db, c.param(1));
  if (!stack) return std::unexpected(stack.error());
  auto env = store::findEnvironment(c.db, stack->id, c.param(2));
  if (!env) return std::unexpected(env.error());
  if (!*env) return std::unexpected(notFound(fmt::format("Stack {} has no environment {}.", stack->slug, c.param(2))));
  return EnvironmentPlace{std::move(*stack), std::move(**env)};
}

Expected<ResourcePlace> resourceOf(http::Call& c, std::string_view kind) {
  auto place = environmentOf(c);
  if (!place) return std::unexpected(place.error());
  auto running = store::runningResources(c.db, place->environment.id);
  if (!running) return std::unexpected(running.error());
  std::string name = c.param(3);
  auto it = running->find(name);
  // A name that runs as another kind gets the same 404 as an unknown one, so a queue's name under
  // a database path finds nothing.
  if (it == running->end() || it->second.kind != kind)
    return std::unexpected(notFound(fmt::format("{} / {} runs no {} {}.", place->stack.slug,
                                                place->environment.name, kind, name)));
  // The configuration is copied because the map of running resources ends with this call.
  return ResourcePlace{place->environment.id, std::move(name), it->second.config};
}

}  // namespace local::console
