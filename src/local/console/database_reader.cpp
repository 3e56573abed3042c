#include "local/console/database_reader.h"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

namespace local::console {
namespace {

ServiceError readOnly() {
  return ServiceError{422, "read_only",
                      "The console only reads: this statement would change the database.", {}};
}

ServiceError invalidQuery(std::string message) {
  return ServiceError{422, "invalid_query", std::move(message), {}};
}

// Pragmas that only report. Those of the first list take the name of what they describe; the
// others, given a value, would set it, so they are refused with one.
constexpr std::array<std::string_view, 7> kDescribingPragmas = {
    "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list"};
constexpr std::array<std::string_view, 5> kReadingPragmas = {
    "user_version", "page_count", "page_size", "freelist_count", "collation_list"};

// SQLite asks this for every part of a statement it compiles; anything but reading is denied,
// which makes the statement fail to compile.
int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return second && std::string_view(second) == "load_extension" ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      if (!first) return SQLITE_DENY;
      for (std::string_view p : kDescribingPragmas)
        if (p == first) return SQLITE_OK;
      for (std::string_view p : kReadingPragmas)
        if (p == first && !second) return SQLITE_OK;
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Called every few thousand steps of the virtual machine; a non-zero answer interrupts.
int pastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

support::Json cellJson(const store::Cell& cell) {
  if (auto* i = std::get_if<std::int64_t>(&cell)) return support::Json(static_cast<long long>(*i));
  if (auto* d = std::get_if<double>(&cell)) {
    if (std::isfinite(*d)) return support::Json(*d);
    return support::Json(std::string(*d > 0 ? "Infinity" : "-Infinity"));
  }
  if (auto* s = std::get_if<std::string>(&cell)) return support::Json(*s);
  // A BLOB as the SQL literal that writes it, its first 64 bytes at most.
  if (auto* b = std::get_if<store::Bytes>(&cell)) {
    constexpr std::size_t kShown = 64;
    std::string out = "X'";
    for (std::size_t i = 0; i < b->data.size() && i < kShown; ++i)
      out += fmt::format("{:02X}", static_cast<unsigned char>(b->data[i]));
    out += "'";
    if (b->data.size() > kShown) out += fmt::format(" ({} bytes)", b->data.size());
    return support::Json(std::move(out));
  }
  return support::Json(nullptr);
}

// "name" with inner quotes doubled: a table name as an SQL identifier.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}


}  // namespace

DatabaseReader::DatabaseReader(std::unique_ptr<store::Db> db) : db_(std::move(db)) {
  sqlite3_set_authorizer(db_->handle(), authorize, nullptr);
}

bool DatabaseReader::moreStatements(std::string_view rest) {
  // Only white space, semicolons and comments may follow: SQLite finds no statement in them.
  auto next = db_->prepareNext(rest);
  return !next || next->has_value();
}

Expected<DatabaseReader> DatabaseReader::open(const std::string& path) {
  std::error_code ec;
  // A store nobody wrote yet has no file; an empty database in memory answers the same way.
  bool exists = std::filesystem::exists(path, ec);
  auto db = store::Db::openFile(exists ? path : ":memory:", store::Db::Access::ReadOnly);
  if (!db) return std::unexpected(ServiceError{503, "store_unavailable",
                                               fmt::format("The database cannot be opened: {}", db.error().message), {}});
  return DatabaseReader(std::move(*db));
}

Expected<RowSet> DatabaseReader::run(std::string_view sql, std::initializer_list<store::Param> params,
                                     std::size_t maxRows) {
  deadline_ = std::chrono::steady_clock::now() + kBudget;
  // Set for each run: the reader may have moved since the last.
  sqlite3_progress_handler(db_->handle(), 1000, pastDeadline, &deadline_);
  std::string_view rest = sql;
  auto first = db_->prepareNext(rest);
  if (!first) {
    if (first.error().code == SQLITE_AUTH) return std::unexpected(readOnly());
    return std::unexpected(invalidQuery(first.error().message));
  }
  if (!*first) return std::unexpected(invalidQuery("the statement is empty"));
  store::Statement& stmt = **first;
  if (moreStatements(rest)) return std::unexpected(invalidQuery("Run one statement at a time."));
  if (!stmt.readOnly()) return std::unexpected(readOnly());
  RowSet out;
  out.columns = stmt.columns();
  auto rows = stmt.firstRows(std::span<const store::Param>(params.begin(), params.size()), maxRows + 1);
  if (!rows) {
    if (rows.error().code == SQLITE_INTERRUPT)
      return std::unexpected(ServiceError{
          422, "query_too_slow",
          fmt::format("The query was stopped after {} seconds.", kBudget.count() / 1000), {}});
    if ((rows.error().code & 0xff) == SQLITE_READONLY) return std::unexpected(readOnly());
    return std::unexpected(invalidQuery(rows.error().message));
  }
  out.truncated = rows->size() > maxRows;
  for (std::size_t r = 0; r < rows->size() && r < maxRows; ++r) {
    support::Array cells;
    for (std::size_t c = 0; c < (*rows)[r].size(); ++c) cells.push_back(cellJson((*rows)[r].cell(c)));
    out.rows.emplace_back(std::move(cells));
  }
  return out;
}

Expected<std::vector<TableSize>> DatabaseReader::tables() {
  auto names = run("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                   "ORDER BY name",
                   {}, kMaxRows);
  if (!names) return std::unexpected(names.error());
  std::vector<TableSize> out;
  for (const auto& row : names->rows) {
    std::string name = row.asArray().front().asString();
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
  auto rows = run(fmt::format("SELECT * FROM {} LIMIT ?1 OFFSET ?2", quoteIdentifier(table)),
                  {std::int64_t{limit}, std::int64_t{offset}}, static_cast<std::size_t>(limit));
  if (!rows) return std::unexpected(rows.error());
  return std::pair{std::move(*rows), count->rows.front().asArray().front().asInt()};
}

Expected<RowSet> DatabaseReader::query(std::string_view sql) { return run(sql, {}, kMaxRows); }

}  // namespace local::console
