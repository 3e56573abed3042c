// One line of the request log on standard error.
#pragma once

#include <string>
#include <string_view>

#include "support/time.h"

namespace local::http {

// "2026-12-14T13:40:00+00:00 GET /v1/stacks 404 0.4ms not_found\n": the time in UTC, the
// method and the loggable path (already escaped), the status, the time taken and, for an answer
// of 400 or above, its error code ("-" when it has none).
std::string accessLogLine(support::SysSeconds now, std::string_view method, std::string_view path,
                          int status, std::string_view duration, std::string_view code);

// The "code" of a JSON error envelope when it is a short word of the service's own vocabulary;
// "-" otherwise: nothing else from a body goes into the log.
std::string errorCodeOf(std::string_view body);

// Bytes outside printable ASCII (and '%') percent-escaped.
std::string escapedForLog(std::string_view text);

// The path as it may appear in the log: escaped, and the target's query reduced to the names of
// the parameters the service knows.
std::string loggablePath(std::string_view path, std::string_view target);

}  // namespace local::http
