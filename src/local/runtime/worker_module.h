// The worker's module as the runtime hands it to the harness: the code in a folder of its own as
// worker.mjs, so that it loads as an ES module whatever `main` is called, ending with a sourceURL
// comment that names `main`, so that stacks and errors name the repository's file
// ("dist/api.js:3:9") rather than the runtime's copy.
#pragma once

#include <expected>
#include <string>

#include "local/runtime/deployed.h"
#include "support/json.h"

namespace local::runtime {

// FOLDER/worker.mjs
std::string modulePath(const std::string& folder);

// Writes the module into `folder` (a new file), both readable by the user workers run as.
std::expected<void, std::string> writeModule(const std::string& folder, const DeployedWorker& w);

// The members of a start record that say what to load: "module" and "source" (`main`).
void describeModule(support::Object& record, const std::string& folder, const DeployedWorker& w);

}  // namespace local::runtime
