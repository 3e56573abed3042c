// Database results turned into the service's results: a store failure becomes a 500 (or a 503
// when the database stayed busy, which the client retries), and rows become records.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include "local/error.h"
#include "local/store/db.h"

namespace local::store {

// 500, or 503 when the database stayed busy. The cause goes to the operator's log.
ServiceError failure(const DbError& e);

// Turns a database result into a service result.
template <class T>
Expected<T> checked(DbResult<T> r) {
  if (!r) return std::unexpected(failure(r.error()));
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
  if (!rows) return std::unexpected(failure(rows.error()));
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>{from(rows->front())};
}

// Every row of a query, each read by `from`.
template <class From>
auto allRows(DbResult<std::vector<Row>> rows, From from)
    -> Expected<std::vector<std::invoke_result_t<From&, const Row&>>> {
  if (!rows) return std::unexpected(failure(rows.error()));
  std::vector<std::invoke_result_t<From&, const Row&>> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(from(r));
  return out;
}

}  // namespace local::store
