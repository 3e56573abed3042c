// A worker's database: its tables, their rows a page at a time, and the read-only query box.
// Rows and results show long text by its first bytes (value_preview.h); one cell comes whole on
// demand: `column` on a table's page (its row at `offset`), `row` and `column` in a query.
#include <charconv>

#include "local/console/database_reader.h"
#include "local/console/endpoints.h"
#include "local/console/places.h"
#include "local/console/value_preview.h"
#include "local/http/request.h"

namespace local::console {
namespace {

// Largest `limit` a table page takes; a request without one gets 50 rows.
constexpr std::int64_t kMaxPage = 200;
constexpr std::size_t kMaxSqlBytes = 64 * 1024;

// Shared first step of all three endpoints. The path is built from the environment id and name
// that resourceOf() returned, so a name it does not find ends here with its error and no file is
// opened.
Expected<DatabaseReader> openReader(Call& c, const runtime::WorkerData& data) {
  auto place = resourceOf(c, "database");
  if (!place) return std::unexpected(place.error());
  return DatabaseReader::open(data.path(place->environmentId, "database", place->name));
}

// Takes the set by value because it shortens cells in place and then moves names and rows into the
// answer.
support::Object rowSetJson(RowSet rows) {
  // Only text over kPreviewBytes is replaced by its preview; text of exactly that size, numbers
  // and nulls go out as they are.
  for (auto& row : rows.rows)
    for (auto& cell : row.asArray())
      if (cell.isString() && cell.asString().size() > kPreviewBytes) cell = textCell(cell.asString());
  support::Array columns;
  for (auto& name : rows.columns) columns.emplace_back(std::move(name));
  support::Object out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows.rows);
  out["truncated"] = rows.truncated;
  return out;
}

support::Json tableList(const std::vector<TableSize>& list) {
  support::Array shown;
  for (const auto& t : list) {
    support::Object o;
    o["name"] = t.name;
    o["rows"] = t.rows;
    shown.emplace_back(std::move(o));
  }
  support::Object out;
  out["tables"] = std::move(shown);
  return support::Json(std::move(out));
}

// A whole cell as it is answered: text or bytes as wholeValue() gives them, anything else (a
// number, null) as {"value"}.
Reply wholeCell(support::Json cell) {
  // An object is already in the shape of an answer and must not be wrapped again; a number such as
  // 7 becomes {"value": 7}.
  if (cell.isString()) return Reply{200, wholeValue(cell.asString())};
  if (cell.isObject()) return Reply{200, std::move(cell)};
  support::Object out;
  out["value"] = std::move(cell);
  return Reply{200, std::move(out)};
}

// A body member that must be a whole number from 0, when present.
Expected<std::optional<std::int64_t>> indexField(const support::Object& body, std::string_view name) {
  // The outer result carries the refusal, the inner optional tells an absent member from a given
  // one, so 0 stays distinct from "not sent".
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  const support::Json& v = it->second;
  if (v.isInt() && v.asInt() >= 0) return v.asInt();
  // Anything above INT64_MAX would turn negative in the cast, so it falls through to the error.
  if (v.isUint() && v.asUint() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.asUint());
  // A request body keeps each number as the text it came as.
  if (v.isNumberText()) {
    const std::string& text = v.asNumberText().text;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that does not fit, so the end is compared too: "12"
    // gives 12, while "1.5" and "1e3" stop after the 1 and are refused. "-1" parses whole but
    // fails n >= 0, and a number too large sets ec.
    if (ec == std::errc() && end == text.data() + text.size() && n >= 0) return n;
  }
  return std::unexpected(invalidField(std::string(name), "Give a whole number from 0."));
}

}  // namespace

Expected<Reply> tables(Call& c, const runtime::WorkerData& data) {
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  auto list = reader->tables();
  if (!list) return std::unexpected(list.error());
  return Reply{200, tableList(*list)};
}

Expected<Reply> tableRows(Call& c, const runtime::WorkerData& data) {
  // The upper bound leaves room to add a limit to the offset without overflow.
  auto offset = http::queryInt(c, "offset", 0, INT64_MAX / 2, 0);
  if (!offset) return std::unexpected(offset.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxPage, 50);
  if (!limit) return std::unexpected(limit.error());
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  // With `column` the answer is one cell instead of a page, and `offset` then picks its row.
  // `limit` plays no part, though a bad one has already been refused.
  if (c.query("column")) {
    auto column = http::queryInt(c, "column", 0, INT32_MAX, 0);
    if (!column) return std::unexpected(column.error());
    auto cell = reader->tableCell(c.param(4), *offset, static_cast<std::size_t>(*column));
    if (!cell) return std::unexpected(cell.error());
    return wholeCell(std::move(*cell));
  }
  auto page = reader->page(c.param(4), *offset, *limit);
  if (!page) return std::unexpected(page.error());
  support::Object out = rowSetJson(std::move(page->first));
  // A page reports `total` in place of the flag, which rowSetJson() sets for query results as
  // well.
  out.erase("truncated");
  out["total"] = page->second;
  return Reply{200, std::move(out)};
}

Expected<Reply> query(Call& c, const runtime::WorkerData& data) {
  // A missing header counts as empty text and gets the 415; the prefix test lets parameters such
  // as "; charset=utf-8" through.
  if (!c.header("Content-Type").value_or("").starts_with("application/json"))
    return std::unexpected(ServiceError{415, "unsupported_media_type", "Send the query as JSON.", {}});
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto sql = http::requiredText(*body, "sql");
  if (!sql) return std::unexpected(sql.error());
  // Counts bytes, not characters; exactly 65536 still passes.
  if (sql->size() > kMaxSqlBytes) return std::unexpected(invalidField("sql", "The query is longer than 64 KiB."));
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  auto row = indexField(*body, "row");
  if (!row) return std::unexpected(row.error());
  auto column = indexField(*body, "column");
  if (!column) return std::unexpected(column.error());
  // One without the other names no cell; the error points at the missing member, so a body with
  // only `row` is told about `column`.
  if (row->has_value() != column->has_value())
    return std::unexpected(invalidField(row->has_value() ? "column" : "row", "Give both row and column, or neither."));
  // Tests whether `row` was given, not its value, so row 0 counts. The check above guarantees that
  // `column` is then set too.
  if (*row) {
    auto cell = reader->queryCell(*sql, static_cast<std::size_t>(**row), static_cast<std::size_t>(**column));
    if (!cell) return std::unexpected(cell.error());
    return wholeCell(std::move(*cell));
  }
  auto rows = reader->query(*sql);
  if (!rows) return std::unexpected(rows.error());
  return Reply{200, rowSetJson(std::move(*rows))};
}

}  // namespace local::console
