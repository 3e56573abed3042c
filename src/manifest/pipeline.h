// Validation and normalisation of a decoded manifest.
#pragma once

#include <string>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {

// Validates and normalises the decoded manifest map into the normalised document.
Result<support::Object> parseManifest(const support::Object& decoded);

// Normalises a worker's "main" value into a clean relative path; the error has a code and a
// message and no path.
Result<std::string> normalizeMainPath(const support::Json& value);

}  // namespace manifest
