// The preparation that plan and deploy share, and the pieces of a deployment request.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/settings.h"
#include "manifest/manifest.h"

namespace cli {

struct Prepared {
  Settings settings;
  manifest::Document doc;
  std::string env;
  std::string stack;   // always the manifest's own stack
  std::string branch;  // the environment's branch in the manifest; may be empty
};

// Manifest, environment, variables, settings, stack and token, in that order. The token is
// asked for last so that manifest problems show up even without one.
Result<Prepared> prepare(Output& out, const Parsed& p);

// SHA-256 of the canonical JSON of what is being deployed: equal content, equal key.
std::string deploymentKey(std::string_view environment, std::string_view commit,
                          std::string_view manifestHash, std::string_view workerCodeHash);

// The current UTC time to the second, as "2006-01-02T15:04:05+00:00".
std::string timestamp();

}  // namespace cli
