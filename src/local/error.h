// The service's error record, shared by every part of vmr-local: what the caller is told and
// with which status. Codes and statuses are chosen so that the client classifies them: 401/403
// authentication, 404/422 invalid input, 409 conflicts, 503 "try again". The HTTP layer sends it
// in the envelope {"code", "message", "details"} (http/errors.h).
#pragma once

#include <expected>
#include <string>

#include "support/json.h"

namespace local {

struct ServiceError {
  int status = 500;
  std::string code;
  std::string message;
  support::Array details;  // issue objects: {"code", "path", "message"}
};

template <class T>
using Expected = std::expected<T, ServiceError>;

// An issue object {"code", "path", "message"}, as the "details" list holds them.
support::Json issue(std::string code, std::string path, std::string message);

ServiceError notFound(std::string message);
// 422 "invalid_field" with one detail at `path`.
ServiceError invalidField(std::string path, std::string message);
ServiceError conflict(std::string code, std::string message);
// 500 "internal_error": the cause is the operator's business, not the caller's.
ServiceError internalError();

}  // namespace local
