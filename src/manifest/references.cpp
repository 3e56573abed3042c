// References between normalised resources: bindings and queue/event triggers must name an
// existing resource of the kind they need.
#include <fmt/format.h>

#include "manifest/checks.h"
#include "manifest/pipeline.h"

namespace manifest {

using support::Json;
using support::Object;

namespace {

std::string textOf(const Json& map, std::string_view key) { return asString(map.find(key)); }

}  // namespace

// Works on normalised workers only, relying on the type and ref keys that normalizeBinding and
// normalizeTrigger write. It changes nothing but the problem list.
void validateReferences(const Object& resources, ProblemList& problems,
                        const TriggerPositions* positions) {
  // Judges one reference; the path names the binding or trigger that holds it.
  auto check = [&](const std::string& path, const std::string& ref, const std::string& wanted,
                   const char* unknownFormat) {
    // A missing target and a target of the wrong kind get different codes. The early return is
    // needed because there is no kind to read from end(). A bucket binding that names the queue
    // jobs gives "'jobs' is a queue, not a bucket."
    auto target = resources.find(ref);
    if (target == resources.end()) {
      // The format text arrives as a parameter, so fmt cannot check it at compile time and needs
      // the runtime wrapper. It must hold one placeholder, for ref.
      problems.add("unknown_resource", path, fmt::format(fmt::runtime(unknownFormat), ref));
      return;
    }
    std::string kind = textOf(target->second, "kind");
    if (kind != wanted)
      problems.add("invalid_reference", path,
                   fmt::format("'{}' is a {}, not a {}.", ref, kind, wanted));
  };

  for (const auto& name : sortedKeys(resources)) {
    const Json& resource = resources.find(name)->second;
    if (!resource.isObject() || textOf(resource, "kind") != "worker") continue;
    const std::string path = "resources." + name;

    if (const Json* bindings = resource.find("bindings"); bindings && bindings->isObject()) {
      const Object& map = bindings->asObject();
      for (const auto& alias : sortedKeys(map)) {
        const Json& binding = map.find(alias)->second;
        if (!binding.isObject()) continue;
        check(path + ".bindings." + alias, textOf(binding, "ref"), textOf(binding, "type"),
              "Binding refers to unknown resource '{}'.");
      }
    }

    if (const Json* triggers = resource.find("triggers"); triggers && triggers->isArray()) {
      const std::vector<std::size_t>* written = nullptr;
      if (positions)
        if (auto it = positions->find(name); it != positions->end()) written = &it->second;
      const auto& list = triggers->asArray();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& trigger = list[i];
        if (!trigger.isObject()) continue;
        std::string type = textOf(trigger, "type");
        // Schedule and interval triggers carry no ref, so there is nothing to look up.
        if (type != "queue" && type != "event") continue;
        // The size test keeps the lookup in bounds. With positions {1}, normalised trigger 0 is
        // reported as trigger 1.
        std::size_t at = written && i < written->size() ? (*written)[i] : i;
        // Unlike a binding, a trigger's type is not always the kind it needs: an event trigger
        // refers to a bucket.
        check(bracketIndex(path + ".triggers", at), textOf(trigger, "ref"),
              type == "queue" ? "queue" : "bucket", "Trigger refers to unknown resource '{}'.");
      }
    }
  }
}

}  // namespace manifest
