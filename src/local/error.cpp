/*
 * Builds the error records and issue objects that the service's checks return, pairing each kind
 * of failure with its status and code.
 */
#include "local/error.h"

namespace local {

support::Json issue(std::string code, std::string path, std::string message) {
  support::Json j{support::Object{}};
  support::Object& o = j.asObject();
  o["code"] = std::move(code);
  o["path"] = std::move(path);
  o["message"] = std::move(message);
  return j;
}

ServiceError notFound(std::string message) {
  return ServiceError{404, "not_found", std::move(message), {}};
}

ServiceError invalidField(std::string path, std::string message) {
  // `message` is copied here and moved only on the next line, because the record and its single
  // detail carry the same text.
  ServiceError e{422, "invalid_field", message, {}};
  e.details.push_back(issue("invalid_field", std::move(path), std::move(message)));
  return e;
}

ServiceError conflict(std::string code, std::string message) {
  return ServiceError{409, std::move(code), std::move(message), {}};
}

ServiceError internalError() {
  return ServiceError{500, "internal_error", "The service could not complete the request.", {}};
}

}  // namespace local
