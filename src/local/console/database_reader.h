// A worker's database as the console reads it: its tables, their rows a page at a time, and one
// statement typed into the query box. Three locks keep it from writing, each enough alone: the
// file is opened read-only, the workers' SqlGuard in its reading mode lets SQLite compile nothing
// but reading (nor the functions a worker may not call), and a prepared statement that would
// write is refused before it runs. Every statement runs under the guard's limits: stopped after
// kBudget, values of at most SqlGuard::kMaxValueBytes, a result of at most
// SqlGuard::kMaxResultBytes of JSON, checked row by row as it is read, and kMaxRows rows, so one
// query cannot hold the service or its memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/error.h"
#include "local/store/db.h"
#include "support/json.h"

namespace local::console {

struct RowSet {
  std::vector<std::string> columns;
  support::Array rows;  // each row an array of cells: number, text or null
  bool truncated = false;
};

struct TableSize {
  std::string name;
  std::int64_t rows = 0;
};

class DatabaseReader {
 public:
  static constexpr std::size_t kMaxRows = 500;
  static constexpr std::chrono::milliseconds kBudget{2000};

  // Opens a worker's database file read-only; a file no worker has written yet reads as an
  // empty database.
  static Expected<DatabaseReader> open(const std::string& path);

  // User tables with their row counts, by name.
  Expected<std::vector<TableSize>> tables();
  // Rows `offset` to `offset + limit` of `table` in stored order, and how many it holds in all;
  // 404 for a table the database does not have.
  Expected<std::pair<RowSet, std::int64_t>> page(std::string_view table, std::int64_t offset,
                                                 std::int64_t limit);
  // One statement that only reads: 422 "read_only" for one that would write, "invalid_query" for
  // SQL that does not compile, fails or calls a refused function, "query_too_slow" past the time
  // budget, "value_too_large" for a value past the length limit, "result_too_large" for a result
  // past its limit.
  Expected<RowSet> query(std::string_view sql);

  // One cell whole: column `column` of row `row` (from 0) of a query's result, or of the table's
  // rows from `offset`; text as it is and a BLOB as all its bytes ({"size", "base64"}), under the
  // same limits. 404 when the result has no such cell.
  Expected<support::Json> queryCell(std::string_view sql, std::size_t row, std::size_t column);
  Expected<support::Json> tableCell(std::string_view table, std::int64_t offset, std::size_t column);

 private:
  explicit DatabaseReader(std::unique_ptr<store::Db> db);
  // `wholeBlobs`: BLOBs as all their bytes, else by their first bytes and size.
  Expected<RowSet> run(std::string_view sql, std::initializer_list<store::Param> params, std::size_t maxRows,
                       bool wholeBlobs = false);
  static Expected<support::Json> cellOf(Expected<RowSet> rows, std::size_t row, std::size_t column);

  std::unique_ptr<store::Db> db_;
};

}  // namespace local::console
