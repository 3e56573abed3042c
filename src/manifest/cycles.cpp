// Dependency cycles among normalised resources.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "manifest/checks.h"
#include "manifest/pipeline.h"

namespace manifest {

using support::Json;
using support::Object;

// Every resource gets a node, even one without dependencies, because graph[name] is created before
// anything is read. Edges come from depends_on for each kind and, for workers, also from binding
// refs and from the refs of queue and event triggers. The set merges a name reached in several
// ways.
std::map<std::string, std::set<std::string>> dependencyGraph(const Object& resources) {
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& [name, resource] : resources) {
    auto& deps = graph[name];
    if (const Json* list = resource.find("depends_on"); list && list->isArray())
      for (const auto& entry : list->asArray())
        if (entry.isString()) deps.insert(entry.asString());
    if (asString(resource.find("kind")) != "worker") continue;
    if (const Json* bindings = resource.find("bindings"); bindings && bindings->isObject())
      for (const auto& [alias, binding] : bindings->asObject())
        if (const Json* ref = binding.find("ref"); ref && ref->isString()) deps.insert(ref->asString());
    if (const Json* triggers = resource.find("triggers"); triggers && triggers->isArray())
      for (const auto& trigger : triggers->asArray()) {
        std::string type = asString(trigger.find("type"));
        if (type != "queue" && type != "event") continue;
        if (const Json* ref = trigger.find("ref"); ref && ref->isString()) deps.insert(ref->asString());
      }
  }
  return graph;
}

std::optional<Error> validateDependencyCycles(const Object& resources) {
  // Each dependency is expected to name a resource in the graph: a name without a node is never
  // placed, so its holder would stay to the end and be reported.
  auto graph = dependencyGraph(resources);
  // Repeatedly place a resource whose dependencies are all placed; the smallest name first, so
  // every run takes the same steps.
  std::set<std::string> ready;
  for (const auto& [name, deps] : graph)
    if (deps.empty()) ready.insert(name);
  while (!ready.empty()) {
    std::string next = *ready.begin();
    ready.erase(ready.begin());
    graph.erase(next);
    // erase tells whether `next` was in the set, so a resource becomes ready only in the step that
    // removes its last dependency. With a needing b and b needing nothing, b is placed first, then
    // a, and the graph ends empty. A resource that needs itself never empties its set and is left
    // over.
    for (auto& [name, deps] : graph)
      if (deps.erase(next) && deps.empty()) ready.insert(name);
  }
  if (graph.empty()) return std::nullopt;

  // What is left lies on a cycle or depends on one.
  const std::string names = fmt::format("{}", fmt::join(sortedKeys(graph), ", "));
  return Error{"dependency_cycle",
               "",
               fmt::format("These resources depend on each other in a cycle: {}.", names),
               {Issue{"dependency_cycle", "resources",
                      fmt::format("Dependency cycle among {}.", names)}}};
}

}  // namespace manifest
