// GET .../environments/ENV/workers/WORKER/output?after=N&limit=M: what a worker wrote.
#pragma once

#include "local/router.h"
#include "local/runtime/output_log.h"

namespace local::runtime {

void registerOutputRoutes(Router& router, const OutputLog& log);

}  // namespace local::runtime
