// A worker's database as the console reads it: its tables, their rows a page at a time, and one
// statement typed into the query box. Three locks keep it from writing, each enough alone: the
// file is opened read-only, an authorizer lets SQLite compile nothing but reading, and a prepared
// statement that would write is refused before it runs. Statements are stopped after a time
// budget and rows are capped, so one query cannot hold the service.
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
  // SQL that does not compile or fails, "query_too_slow" past the time budget.
  Expected<RowSet> query(std::string_view sql);

 private:
  explicit DatabaseReader(std::unique_ptr<store::Db> db);
  Expected<RowSet> run(std::string_view sql, std::initializer_list<store::Param> params, std::size_t maxRows);
  bool moreStatements(std::string_view rest);

  std::unique_ptr<store::Db> db_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace local::console
