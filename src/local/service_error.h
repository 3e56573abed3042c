// The service's error record and the envelope it is sent in: {"code", "message", "details"}.
// Codes and statuses are chosen so that the client classifies them: 401/403 authentication,
// 404/422 invalid input, 409 conflicts, 503 "try again".
#pragma once

#include <expected>
#include <string>

#include "local/db.h"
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
// 500, or 503 when the database stayed busy (the client retries those).
ServiceError storeFailure(const DbError& e);

support::Object errorBody(const ServiceError& e);

// Turns a database result into a service result.
template <class T>
Expected<T> checked(DbResult<T> r) {
  if (!r) return std::unexpected(storeFailure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace local
