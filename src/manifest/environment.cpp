/*
 * Reads one environment out of the normalised document and finds the variable references of
 * workers that it cannot satisfy. Both public functions rest on two lookups that treat a missing
 * key and a value of the wrong type alike. MissingVariableReferences selects the environment
 * through Environment, so both agree on which variables exist.
 */
#include "manifest/manifest.h"

#include <fmt/format.h>

namespace manifest {

using support::Json;
using support::Object;

namespace {

// The pointer refers into `map` and lasts only as long as that entry does.
const Object* objectAt(const Object& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->second.isObject() ? &it->second.asObject() : nullptr;
}

// The view borrows the map's own text; an empty result can also mean an absent key or a value that
// is not text.
std::string_view textAt(const Object& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->second.isString() ? std::string_view(it->second.asString())
                                                  : std::string_view();
}

}  // namespace

Result<SelectedEnvironment> Environment(const Document* doc, std::string_view name) {
  const Object* envs = doc ? objectAt(doc->normalized, "environments") : nullptr;
  const Object* env = envs ? objectAt(*envs, name) : nullptr;
  if (!env) {
    return std::unexpected(
        errorAt("environment_not_found", "environments",
                fmt::format("The manifest does not define the '{}' environment.", name)));
  }
  SelectedEnvironment out;
  out.branch = std::string(textAt(*env, "branch"));
  if (const Object* vars = objectAt(*env, "variables")) {
    for (const auto& [key, value] : *vars)
      if (value.isString()) out.variables.emplace(key, value.asString());
  }
  return out;
}

std::vector<Issue> MissingVariableReferences(const Document* doc, std::string_view name) {
  std::vector<Issue> out;
  auto env = Environment(doc, name);
  // This also covers a null document, for which Environment fails, so `doc` can be dereferenced
  // below.
  if (!env) return out;
  const Object* resources = objectAt(doc->normalized, "resources");
  if (!resources) return out;
  // Object keys iterate in ascending byte order.
  for (const auto& [resource, value] : *resources) {
    if (!value.isObject() || textAt(value.asObject(), "kind") != "worker") continue;
    const Object* entries = objectAt(value.asObject(), "env");
    if (!entries) continue;
    for (const auto& [key, entry] : *entries) {
      if (!entry.isObject() || textAt(entry.asObject(), "type") != "variable") continue;
      const std::string_view ref = textAt(entry.asObject(), "ref");
      // An entry without a text ref is looked up as the empty name, and is reported with '' unless
      // such a variable exists.
      if (env->variables.contains(ref)) continue;
      out.push_back(Issue{"invalid_reference", fmt::format("resources.{}.env.{}", resource, key),
                          fmt::format("Variable '{}' is not defined for environment '{}'.", ref, name)});
    }
  }
  return out;
}

}  // namespace manifest
