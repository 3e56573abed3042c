/*
 * Runs SQL on a worker's SQLite database and turns the results into JSON cells. Every statement
 * goes through `run`, which compiles it under a fresh SqlGuard, refuses a second statement or one
 * that writes, and enforces the row and size limits. `tables` and `page` build their own SQL
 * around quoted table names, while `query` passes the caller's text on. The two single-cell
 * methods fetch as few rows as they can, with BLOBs whole, and let `cellOf` pick the cell. SQL
 * failures become service errors in `failureOf`.
 */
#include "local/console/database_reader.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "local/runtime/sql_guard.h"
#include "support/base64.h"

namespace local::console {
namespace {

ServiceError readOnly() {
  return ServiceError{422, "read_only",
                      "The console only reads: this statement would change the database.", {}};
}

ServiceError invalidQuery(std::string message) {
  return ServiceError{422, "invalid_query", std::move(message), {}};
}

// The order decides which error is reported: a refused write comes first, then the time budget,
// then the length limit, and anything else counts as an invalid query. SQLite's extended codes
// keep the primary code in their low byte, hence the mask: 1032 & 0xff is 8, SQLITE_READONLY.
ServiceError failureOf(const runtime::SqlGuard& guard, const store::DbError& e) {
  if (guard.refusedAWrite() || (e.code & 0xff) == SQLITE_READONLY) return readOnly();
  if (guard.pastBudget()) return ServiceError{422, "query_too_slow", e.message, {}};
  if ((e.code & 0xff) == SQLITE_TOOBIG) return ServiceError{422, "value_too_large", e.message, {}};
  return invalidQuery(e.message);
}

support::Json cellJson(const store::RowView& row, int i, bool wholeBlobs) {
  using Type = store::RowView::Type;
  switch (row.type(i)) {
    case Type::Integer: return support::Json(static_cast<long long>(row.integer(i)));
    case Type::Real: {
      double d = row.real(i);
      // JSON has no infinities, so they travel as text. NaN needs no case, because SQLite turns it
      // into NULL.
      if (std::isfinite(d)) return support::Json(d);
      return support::Json(std::string(d > 0 ? "Infinity" : "-Infinity"));
    }
    case Type::Text: return support::Json(row.bytes(i));
    case Type::Blob: {
      if (wholeBlobs) {
        support::Object o;
        o["size"] = static_cast<std::int64_t>(row.bytes(i).size());
        o["base64"] = support::base64Encode(row.bytes(i));
        return support::Json(std::move(o));
      }
      // A BLOB as the SQL literal that writes it, its first 64 bytes at most.
      constexpr std::size_t kShown = 64;
      std::string_view b = row.bytes(i);
      std::string out = "X'";
      for (std::size_t k = 0; k < b.size() && k < kShown; ++k)
        out += fmt::format("{:02X}", static_cast<unsigned char>(b[k]));
      out += "'";
      // A BLOB of 70 bytes shows 128 hex digits followed by " (70 bytes)"; one of 64 or fewer
      // stays a complete literal.
      if (b.size() > kShown) out += fmt::format(" ({} bytes)", b.size());
      return support::Json(std::move(out));
    }
    case Type::Null: break;
  }
  return support::Json(nullptr);
}

// "name" with inner quotes doubled: a table name as an SQL identifier.
std::string quoteIdentifier(std::string_view name) {
  // A table named a"b comes out as "a""b", so a quote within the name cannot end the identifier
  // early.
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}


}  // namespace

DatabaseReader::DatabaseReader(std::unique_ptr<store::Db> db) : db_(std::move(db)) {}

Expected<DatabaseReader> DatabaseReader::open(const std::string& path) {
  // With an error code `exists` does not throw: a path that cannot be examined counts as absent
  // and reads as an empty database.
  std::error_code ec;
  // A store nobody wrote yet has no file; an empty database in memory answers the same way.
  bool exists = std::filesystem::exists(path, ec);
  auto db = store::Db::openFile(exists ? path : ":memory:", store::Db::Access::ReadOnly);
  if (!db) return std::unexpected(ServiceError{503, "store_unavailable",
                                               fmt::format("The database cannot be opened: {}", db.error().message), {}});
  return DatabaseReader(std::move(*db));
}

// Reaching `maxRows` is no error: the rows so far are returned and marked truncated. Passing the
// size limit is one, and then no rows are returned.
Expected<RowSet> DatabaseReader::run(std::string_view sql, std::initializer_list<store::Param> params,
                                     std::size_t maxRows, bool wholeBlobs) {
  // A guard for each statement: each has its own budget.
  runtime::SqlGuard guard(*db_, kBudget, runtime::SqlGuard::Mode::Reading);
  std::string_view rest = sql;
  auto first = guard.prepareNext(rest);
  if (!first) return std::unexpected(failureOf(guard, first.error()));
  // Text of nothing but blanks or comments compiles without an error but yields no statement.
  if (!*first) return std::unexpected(invalidQuery("the statement is empty"));
  store::Statement& stmt = **first;
  // Only white space, semicolons and comments may follow: SQLite finds no statement in them.
  if (auto next = guard.prepareNext(rest); !next || next->has_value())
    return std::unexpected(invalidQuery("Run one statement at a time."));
  if (!stmt.readOnly()) return std::unexpected(readOnly());
  RowSet out;
  out.columns = stmt.columns();
  // The answer's size, measured row by row as the rows are read: {"columns": ..., "rows": [...]}.
  std::size_t size = 0;
  // Three more for two quotes and a comma: the columns id and name count 5 + 7 = 12.
  for (const auto& name : out.columns) size += name.size() + 3;
  // Stopping from the callback does not make `each` fail, so this flag tells a result that grew
  // too large from one that simply ended.
  bool tooLarge = false;
  auto ran = guard.each(stmt, std::span<const store::Param>(params.begin(), params.size()),
                        [&](const store::RowView& row) {
                          // The assignment sets the flag and its negation returns false, which
                          // stops the reading. The test comes before the row is added, so with a
                          // maximum of 500 a result of exactly 500 rows is not truncated; only row
                          // 501 sets the flag.
                          if (out.rows.size() == maxRows) return !(out.truncated = true);
                          support::Array cells;
                          for (int i = 0; i < row.size(); ++i) cells.push_back(cellJson(row, i, wholeBlobs));
                          // Measured inside an object of one member, without copying the row.
                          support::Object wrap;
                          wrap.emplace("", support::Json(std::move(cells)));
                          // One more for the comma between rows.
                          size += support::encodedSize(wrap).value_or(0) + 1;
                          if (size > runtime::SqlGuard::kMaxResultBytes) return !(tooLarge = true);
                          // Takes the cells back out of the wrapper, so the row is moved and not
                          // copied.
                          out.rows.push_back(std::move(wrap.begin()->second));
                          return true;
                        });
  if (!ran) return std::unexpected(failureOf(guard, ran.error()));
  if (tooLarge)
    return std::unexpected(ServiceError{422, "result_too_large", runtime::SqlGuard::resultTooLarge(), {}});
  return out;
}

Expected<std::vector<TableSize>> DatabaseReader::tables() {
  // An underscore in LIKE matches any character, so it is escaped: otherwise a user's table called
  // "sqlitedata" would be hidden along with SQLite's own "sqlite_" tables. The list ends at
  // `kMaxRows` names.
  auto names = run("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                   "ORDER BY name",
                   {}, kMaxRows);
  if (!names) return std::unexpected(names.error());
  std::vector<TableSize> out;
  for (const auto& row : names->rows) {
    std::string name = row.asArray().front().asString();
    // Each count has a time budget of its own, and one that runs out gives -1 for that table
    // without failing the list.
    auto count = run(fmt::format("SELECT count(*) FROM {}", quoteIdentifier(name)), {}, 1);
    // A table the reader cannot count (a virtual table whose module is missing) is still listed.
    std::int64_t n = count && !count->rows.empty() && count->rows.front().asArray().front().isInt()
                         ? count->rows.front().asArray().front().asInt()
                         : -1;
    out.push_back(TableSize{std::move(name), n});
  }
  return out;
}

Expected<std::pair<RowSet, std::int64_t>> DatabaseReader::page(std::string_view table, std::int64_t offset,
                                                               std::int64_t limit) {
  // The name goes into the SQL only once it is known to be one of the database's tables.
  auto known = run("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table}, 1);
  if (!known) return std::unexpected(known.error());
  if (known->rows.empty()) return std::unexpected(notFound(fmt::format("The database has no table {}.", table)));
  auto count = run(fmt::format("SELECT count(*) FROM {}", quoteIdentifier(table)), {}, 1);
  if (!count) return std::unexpected(count.error());
  // The SQL limit equals the row cap, so a page is never marked truncated. `limit` must not be
  // negative: SQLite reads that as no limit, and the cast would turn it into a huge cap.
  auto rows = run(fmt::format("SELECT * FROM {} LIMIT ?1 OFFSET ?2", quoteIdentifier(table)),
                  {std::int64_t{limit}, std::int64_t{offset}}, static_cast<std::size_t>(limit));
  if (!rows) return std::unexpected(rows.error());
  // Needs no check for emptiness, since count(*) without grouping gives exactly one row holding an
  // integer.
  return std::pair{std::move(*rows), count->rows.front().asArray().front().asInt()};
}

Expected<RowSet> DatabaseReader::query(std::string_view sql) { return run(sql, {}, kMaxRows); }

// Takes the result by value so that the cell can be moved out, and passes a failed run's error
// through, which lets callers hand it `run` directly.
Expected<support::Json> DatabaseReader::cellOf(Expected<RowSet> rows, std::size_t row, std::size_t column) {
  if (!rows) return std::unexpected(rows.error());
  // The row is tested first, because the column test indexes into it.
  if (row >= rows->rows.size() || column >= rows->rows[row].asArray().size())
    return std::unexpected(notFound("The result has no such cell."));
  return std::move(rows->rows[row].asArray()[column]);
}

Expected<support::Json> DatabaseReader::queryCell(std::string_view sql, std::size_t row, std::size_t column) {
  // Keeps this within the row cap of `query`, and keeps `row + 1` below from overflowing.
  if (row >= kMaxRows) return std::unexpected(notFound("The result has no such cell."));
  // For row 3 it reads at most four rows. The earlier ones count toward the size limit too, with
  // their BLOBs whole.
  return cellOf(run(sql, {}, row + 1, true), row, column);
}

Expected<support::Json> DatabaseReader::tableCell(std::string_view table, std::int64_t offset, std::size_t column) {
  auto known = run("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", {table}, 1);
  if (!known) return std::unexpected(known.error());
  if (known->rows.empty()) return std::unexpected(notFound(fmt::format("The database has no table {}.", table)));
  // The offset already selects the row, so the cell is in row 0 of the result. An offset past the
  // end gives no rows, which `cellOf` answers with 404.
  return cellOf(run(fmt::format("SELECT * FROM {} LIMIT 1 OFFSET ?1", quoteIdentifier(table)), {std::int64_t{offset}}, 1,
                    true),
                0, column);
}

}  // namespace local::console
