// Validation and normalisation of a decoded manifest.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {

// Validates and normalises the decoded manifest map into the normalised document.
Result<support::Object> parseManifest(const support::Object& decoded);

// Normalises a worker's "main" value into a clean relative path; the error has a code and a
// message and no path.
Result<std::string> normalizeMainPath(const support::Json& value);

// --- Normalisation of environments and resources -------------------------------------------

// `env` may be null (an entry that is not a map normalises like an empty one).
support::Object normalizeEnvironment(const std::string& name, const support::Object* env,
                                     ProblemList& problems);

// For each worker, the manifest position of every normalised trigger, so that later checks name
// the trigger as written even when an earlier one was dropped.
using TriggerPositions = std::map<std::string, std::vector<std::size_t>>;

// Nothing when the kind is none of the five; `positions` (optional) receives the worker's
// trigger positions.
std::optional<support::Object> normalizeResource(const std::string& name,
                                                 const support::Object& resource,
                                                 const std::set<std::string>& names,
                                                 ProblemList& problems,
                                                 std::vector<std::size_t>* positions = nullptr);

// `value` may be absent (nullptr).
support::Array normalizeDependsOn(const support::Json* value, const std::string& path,
                                  const std::set<std::string>& names, ProblemList& problems);

support::Object normalizeQueue(const support::Object& resource, const std::string& path,
                               ProblemList& problems);
support::Object normalizeBucket(const support::Object& resource, const std::string& path,
                                ProblemList& problems);

// --- Normalisation of workers -----------------------------------------------------------------

// The normalised worker without "depends_on"; `positions` (optional) receives the manifest
// position of each normalised trigger.
support::Object normalizeWorker(const support::Object& worker, const std::string& path,
                                ProblemList& problems,
                                std::vector<std::size_t>* positions = nullptr);

std::optional<support::Object> normalizeBinding(const std::string& alias,
                                                const support::Json& value,
                                                const std::string& path, ProblemList& problems);

std::optional<support::Object> normalizeTrigger(const support::Json& value,
                                                const std::string& path, ProblemList& problems);

support::Array normalizeRoutes(const support::Object& worker, const std::string& path,
                               ProblemList& problems);

// --- Checks over the normalised resources -----------------------------------------------------

// Bindings and queue/event triggers must name an existing resource of the right kind.
// `positions` maps a worker's normalised trigger index back to its manifest position; without
// an entry the normalised index is used.
void validateReferences(const support::Object& resources, ProblemList& problems,
                        const TriggerPositions* positions = nullptr);

// Resource name -> the names it depends on.
std::map<std::string, std::set<std::string>> dependencyGraph(const support::Object& resources);

// Nothing when every resource can be ordered; otherwise the "dependency_cycle" error naming every
// resource that cannot.
std::optional<Error> validateDependencyCycles(const support::Object& resources);

}  // namespace manifest
