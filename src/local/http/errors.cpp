/*
 * Maps a service error to its JSON envelope, leaving out "details" when there are none, and gives
 * bare HTTP statuses an error of the same form.
 */
#include "local/http/errors.h"

#include <fmt/format.h>

namespace local::http {

support::Object errorBody(const ServiceError& e) {
  support::Object o;
  o["code"] = e.code;
  o["message"] = e.message;
  if (!e.details.empty()) o["details"] = e.details;
  return o;
}

ServiceError transportError(int status) {
  switch (status) {
    case 404:
      return ServiceError{404, "not_found", "No such endpoint.", {}};
    case 405:
      return ServiceError{405, "method_not_allowed", "That method is not allowed here.", {}};
    case 413:
      return ServiceError{413, "size_limit", "The request body is too large.", {}};
    case 408:
      return ServiceError{408, "request_timeout", "The request came too slowly.", {}};
    case 400:
      return ServiceError{400, "bad_request", "The request could not be read.", {}};
    default:
      // Any other status is kept as it came, so 501 yields "The request failed with HTTP 501."
      return ServiceError{status, "http_error", fmt::format("The request failed with HTTP {}.", status), {}};
  }
}

}  // namespace local::http
