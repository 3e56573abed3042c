// GET .../environments/ENV/workers/WORKER/requests: the worker's kept requests, newest first;
// .../requests/ID: one with its calls, fetches and output lines (docs/console.md, "Requests").
#pragma once

#include "local/http/router.h"
#include "local/runtime/request_log.h"

namespace local::console {

Expected<http::Reply> requests(http::Call& c, const runtime::RequestLog& log);
Expected<http::Reply> request(http::Call& c, const runtime::RequestLog& log);

}  // namespace local::console
