// The preparation that plan and deploy share, and the pieces of a deployment request.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/settings.h"
#include "gitmeta/gitmeta.h"
#include "manifest/deploy_request.h"
#include "manifest/manifest.h"
#include "support/json.h"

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

using manifest::deploymentKey;
// What deploy sends: the body and its idempotency key.
using manifest::DeployRequest;

struct DeploySwitches {
  bool retry = false;
  bool redeploy = false;
  bool force = false;
};

// Builds the deployment request from a prepared manifest, its workers' code and git metadata.
// The raw manifest and the code are moved into the body, never copied: code can be megabytes.
DeployRequest deployRequest(Prepared& prep, manifest::WorkerCode bundles, gitmeta::Metadata meta,
                            DeploySwitches switches);

// The current UTC time to the second, as "2006-01-02T15:04:05+00:00".
std::string timestamp();

}  // namespace cli
