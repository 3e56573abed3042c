// The worker a path of the form /stacks/S/environments/E/workers/W/... names, once the caller may
// read its stack and environment: what a worker's output and its requests are kept under.
#pragma once

#include <string>

#include "local/error.h"
#include "local/http/router.h"

namespace local::api {

// "S/E/W", or the caller's error (401/403/404).
Expected<std::string> readableWorker(http::Call& c);

}  // namespace local::api
