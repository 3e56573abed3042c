// GET .../environments/ENV/workers/WORKER/requests?limit=N: the requests the worker answered
// lately, newest first; .../requests/ID: one of them with its calls, fetches and output lines.
#pragma once

#include "local/http/router.h"
#include "local/runtime/request_log.h"

namespace local::api {

Expected<http::Reply> workerRequests(http::Call& c, const runtime::RequestLog& log);
Expected<http::Reply> workerRequest(http::Call& c, const runtime::RequestLog& log);

}  // namespace local::api
