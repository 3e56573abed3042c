// `vmr-local dev [DIR]`: the service, the manifest's stack and a deployment of DIR's working tree,
// deployed again whenever its manifest or a worker's file is saved, until Ctrl+C.
#pragma once

#include <signal.h>

#include <string>

#include "local/options.h"
#include "local/service.h"

namespace local::dev {

// The data folder of `dev` for a project folder: one per folder, under the user's data home,
// apart from the folder of a plain `vmr-local`. Empty when there is no data home.
std::string projectDataDir(const std::string& projectDir);

// Runs until one of `stopSignals` (blocked in every thread) arrives; returns the exit code.
int runDev(ServiceOptions service, const DevOptions& dev, const sigset_t& stopSignals);

}  // namespace local::dev
