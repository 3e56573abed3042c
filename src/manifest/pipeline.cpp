// The whole pipeline from a decoded manifest to its normal form: early stops first, then every
// remaining problem collected into one error.
#include "manifest/pipeline.h"

#include "manifest/checks.h"
#include "manifest/patterns.h"
#include "manifest/schema.h"

namespace manifest {

using support::Json;
using support::member;
using support::Object;

namespace {

// 262144 is 256 * 1024. A manifest of exactly this size passes, since only a greater one is
// refused.
constexpr std::size_t kMaxManifestBytes = 262144;
// The message for this limit spells out the number 10 and has to change with it.
constexpr int kMaxWorkers = 10;

// For errors about the document as a whole, which end the run at once and never enter the problem
// list.
std::unexpected<Error> stop(const char* code, const char* message) {
  return std::unexpected(Error{code, "", message, {}});
}

}  // namespace

Result<Object> parseManifest(const Object& decoded) {
  // validateSchema has the same rule, but testing it first gives a wrong version its own error
  // code, without complaints about fields another version might define. An absent version falls
  // through to the schema, which requires the key.
  if (const Json* version = member(decoded, "version"); version && !versionIsOne(*version))
    return stop("unsupported_manifest_version", "Unsupported manifest version. Use version: 1.");

  if (auto issues = validateSchema(decoded); !issues.empty())
    return std::unexpected(detailsError(std::move(issues)));

  // The canonical form without HTML escaping or indentation is what is measured.
  auto encoded = support::encodedSize(decoded);
  if (!encoded) return stop("manifest_invalid", "The manifest must be UTF-8 text.");
  if (*encoded > kMaxManifestBytes)
    return stop("size_limit", "The manifest is larger than 256 KiB.");

  const std::string stack = asString(member(decoded, "stack"));
  if (!isSlug(stack))
    return std::unexpected(errorAt("manifest_invalid", "stack",
                                   "Set a stack slug that starts with a lowercase letter and uses "
                                   "lowercase letters, numbers, and hyphens."));

  ProblemList problems;

  const Json* envValue = member(decoded, "environments");
  const Object* envs = envValue && envValue->isObject() ? &envValue->asObject() : nullptr;
  if (!envs || envs->empty())
    problems.invalid("environments", "Provide at least a production environment.");
  if (!envs || !envs->contains("production"))
    problems.invalid("environments", "The manifest must define a production environment.");
  Object environments;
  if (envs)
    for (const auto& name : sortedKeys(*envs)) {
      const Json& env = envs->find(name)->second;
      environments.emplace(name, normalizeEnvironment(name, env.isObject() ? &env.asObject() : nullptr,
                                                      problems));
    }

  const Json* resValue = member(decoded, "resources");
  const Object* written = resValue && resValue->isObject() ? &resValue->asObject() : nullptr;
  Object resources;
  TriggerPositions positions;
  if (written) {
    int workers = 0;
    // The count is taken from the manifest as written, before normalisation can drop anything.
    for (const auto& [name, r] : *written)
      if (r.isObject() && asString(r.find("kind")) == "worker") ++workers;
    if (workers > kMaxWorkers)
      problems.add("quota_exceeded", "resources", "A stack can have at most 10 workers.");

    // The set must be complete before the loop, because a resource may depend on one that sorts
    // after it.
    std::set<std::string> names;
    for (const auto& [name, r] : *written) names.insert(name);

    for (const auto& name : sortedKeys(*written)) {
      const Json& r = written->find(name)->second;
      const std::string path = "resources." + name;
      if (!r.isObject()) {
        problems.invalid(path, path + " must be a map.");
        continue;
      }
      if (auto normalized = normalizeResource(name, r.asObject(), names, problems, &positions[name]))
        resources.emplace(name, std::move(*normalized));
    }
  }

  // This runs even when problems are already recorded, so broken references are reported in the
  // same error. It must follow the loop, which fills both resources and positions.
  validateReferences(resources, problems, &positions);

  // Normalisers may return partial values after a problem because nothing gets past this line
  // while one is recorded.
  if (!problems.empty()) return std::unexpected(detailsError(problems.sorted()));

  // The graph is built only from resources whose bindings, queue triggers and event triggers have
  // all been resolved.
  if (auto cycle = validateDependencyCycles(resources)) return std::unexpected(std::move(*cycle));
  // Built member by member: a braced list would copy the normalised maps out of its elements.
  Object normalized;
  normalized.emplace("version", std::int64_t{1});
  normalized.emplace("stack", stack);
  normalized.emplace("environments", std::move(environments));
  normalized.emplace("resources", std::move(resources));
  return normalized;
}

}  // namespace manifest
