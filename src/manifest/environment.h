// Picking one environment of a loaded manifest, and the worker variables it lacks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/error.h"
#include "manifest/manifest.h"

namespace manifest {

struct SelectedEnvironment {
  std::string branch;
  std::map<std::string, std::string, std::less<>> variables;
};

// The branch and plain variables of environment `name` in the normalised document; the
// "environment_not_found" error (path "environments", one matching detail) when the document is
// absent or lacks it.
Result<SelectedEnvironment> Environment(const Document* doc, std::string_view name);

// One "invalid_reference" issue per worker env entry of type variable whose variable environment
// `name` does not define, workers and entries in name order; empty when the environment is missing.
std::vector<Issue> MissingVariableReferences(const Document* doc, std::string_view name);

}  // namespace manifest
