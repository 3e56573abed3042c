// The manifest of a plan or deploy request: converted from the service's JSON into manifest values
// and validated by the same library the client uses, then checked against the stack and the
// environment the request names.
#pragma once

#include <string>
#include <string_view>

#include "local/error.h"
#include "support/json.h"

namespace local::api {

struct ValidManifest {
  support::Json raw;            // as received
  support::Object normalized;
  std::string hash;             // SHA-256 hex of the canonical JSON of `normalized`
};

// JSON numbers arrive as decimal text; the manifest library wants signed or unsigned 64-bit
// integers and finite doubles. Fails for a number no manifest value can hold.
Expected<support::Json> toManifestValue(const support::Json& v);

// Validates the "manifest" member of a request for `stack` and `environment`: 422 with the
// library's code and issues for a bad manifest, "environment_not_found" for an environment the
// manifest lacks, "invalid_reference" for variables that environment does not define.
Expected<ValidManifest> validateManifest(const support::Json* member, std::string_view stack,
                                         std::string_view environment);

}  // namespace local::api
