// How errors travel over HTTP: the envelope {"code", "message", "details"} and the service's own
// errors for what the transport refused before any endpoint saw it.
#pragma once

#include "local/error.h"
#include "support/json.h"

namespace local::http {

support::Object errorBody(const ServiceError& e);

// Unknown paths, wrong methods, oversized or unreadable requests.
ServiceError transportError(int status);

}  // namespace local::http
