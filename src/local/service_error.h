// The service's error record and the envelope it is sent in: {"code", "message", "details"}.
// Codes and statuses are chosen so that the client classifies them: 401/403 authentication,
// 404/422 invalid input, 409 conflicts, 503 "try again".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

// The first row of a query, read by `from`; nothing when the query found none.
template <class From>
auto firstRow(DbResult<std::vector<Row>> rows, From from)
    -> Expected<std::optional<std::invoke_result_t<From&, const Row&>>> {
  using T = std::invoke_result_t<From&, const Row&>;
  if (!rows) return std::unexpected(storeFailure(rows.error()));
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>{from(rows->front())};
}

// Every row of a query, each read by `from`.
template <class From>
auto allRows(DbResult<std::vector<Row>> rows, From from)
    -> Expected<std::vector<std::invoke_result_t<From&, const Row&>>> {
  if (!rows) return std::unexpected(storeFailure(rows.error()));
  std::vector<std::invoke_result_t<From&, const Row&>> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(from(r));
  return out;
}

}  // namespace local
