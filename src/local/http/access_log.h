// One line of the request log on standard error.
#pragma once

#include <string>
#include <string_view>

#include "support/time.h"

namespace local::http {

// "2026-12-14T13:40:00+00:00 GET /v1/stacks 404 0.4ms not_found\n": the time in UTC, the
// method and the loggable path (already escaped), the status, the time taken and, for an answer
// of 400 or above, the error code from its JSON body ("-" when it has none).
std::string accessLogLine(support::SysSeconds now, std::string_view method, std::string_view path,
                          int status, std::string_view duration, std::string_view body);

}  // namespace local::http
