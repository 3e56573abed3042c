// A worker's database: its tables, their rows a page at a time, and the read-only query box.
#include "local/console/database_reader.h"
#include "local/console/endpoints.h"
#include "local/console/places.h"
#include "local/http/request.h"

namespace local::console {
namespace {

constexpr std::int64_t kMaxPage = 200;
// Bounds the text of one query: 65536 bytes still pass, 65537 are refused.
constexpr std::size_t kMaxSqlBytes = 64 * 1024;

// Captures 1 to 3 of the path name the stack, the environment and the database. resourceOf answers
// 404 unless the environment runs that name as a database now, so a path is built only from a name
// found among the running resources.
Expected<DatabaseReader> openReader(Call& c, const runtime::WorkerData& data) {
  auto place = resourceOf(c, "database");
  if (!place) return std::unexpected(place.error());
  return DatabaseReader::open(data.path(place->environmentId, "database", place->name));
}

// Takes the row set by value, so callers that move theirs in hand over names and cells without
// copying them.
support::Object rowSetJson(RowSet rows) {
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

}  // namespace

Expected<Reply> tables(Call& c, const runtime::WorkerData& data) {
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  auto list = reader->tables();
  if (!list) return std::unexpected(list.error());
  return Reply{200, tableList(*list)};
}

Expected<Reply> tableRows(Call& c, const runtime::WorkerData& data) {
  // The cap at half the int64 range leaves room to add a page's limit, 200 at most, to the offset
  // without overflow.
  auto offset = http::queryInt(c, "offset", 0, INT64_MAX / 2, 0);
  if (!offset) return std::unexpected(offset.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxPage, 50);
  if (!limit) return std::unexpected(limit.error());
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  // Capture 4 is the table; the first three were used up by openReader. The answer pairs the rows
  // with the table's total.
  auto page = reader->page(c.param(4), *offset, *limit);
  if (!page) return std::unexpected(page.error());
  support::Object out = rowSetJson(std::move(page->first));
  // A page says how much there is through "total", so the flag that query answers with is dropped
  // here.
  out.erase("truncated");
  out["total"] = page->second;
  return Reply{200, std::move(out)};
}

Expected<Reply> query(Call& c, const runtime::WorkerData& data) {
  // Only the start is compared, so "application/json; charset=utf-8" passes; a missing header
  // counts as empty text and gets the 415.
  if (!c.header("Content-Type").value_or("").starts_with("application/json"))
    return std::unexpected(ServiceError{415, "unsupported_media_type", "Send the query as JSON.", {}});
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());
  auto sql = http::requiredText(*body, "sql");
  if (!sql) return std::unexpected(sql.error());
  // Checked before openReader, so an oversized query costs no database lookup or open.
  if (sql->size() > kMaxSqlBytes) return std::unexpected(invalidField("sql", "The query is longer than 64 KiB."));
  auto reader = openReader(c, data);
  if (!reader) return std::unexpected(reader.error());
  auto rows = reader->query(*sql);
  if (!rows) return std::unexpected(rows.error());
  return Reply{200, rowSetJson(std::move(*rows))};
}

}  // namespace local::console
