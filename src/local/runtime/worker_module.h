// The worker's module as the runtime hands it to the harness: the code in a folder of its own as
// worker.mjs (worker.mts for a TypeScript `main`, whose types the engine erases as it loads), so
// that it loads as an ES module whatever `main` is called, ending with a sourceURL comment that
// names `main`, so that stacks and errors name the repository's file ("dist/api.js:3:9") rather
// than the runtime's copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local/runtime/deployed.h"
#include "support/json.h"

namespace local::runtime {

// Whether `main` is TypeScript that the engine loads by erasing its types (".ts", ".mts").
bool erasesTypes(std::string_view main);

// FOLDER/worker.mjs, or FOLDER/worker.mts for a TypeScript `main`.
std::string modulePath(const std::string& folder, std::string_view main);

// Writes the module into `folder` (a new file), both readable by the user workers run as.
std::expected<void, std::string> writeModule(const std::string& folder, const DeployedWorker& w);

// The members of a start record that say what to load: "module" and "source" (`main`).
void describeModule(support::Object& record, const std::string& folder, const DeployedWorker& w);

}  // namespace local::runtime
