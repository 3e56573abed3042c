// Database bindings: a worker's own SQL on its own file, under the SqlGuard, with values that
// cross the channel exactly (wire_values.h).
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "local/runtime/sql_guard.h"
#include "local/runtime/wire_values.h"
#include "local/runtime/worker_data.h"
#include "local/runtime/worker_files.h"
#include "support/base64.h"

namespace local::runtime {
namespace {

// Given both by the check before a statement runs and by `messageOf`, so a refused write reads the
// same wherever it is caught.
constexpr const char* kReadOnly =
    "This binding is read-only; bind the database with scope write to change it.";

// A JSON number as a JavaScript number wrote it: a whole number binds as an INTEGER when it fits
// in 64 bits, anything else as a REAL.
store::Param numberParam(const std::string& text) {
  // The whole text must be used up for an INTEGER: "12" binds as 12, but "1e3" stops at the "e"
  // and binds as the REAL 1000. "9223372036854775808" is out of range and becomes a REAL too.
  std::int64_t whole = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (ec == std::errc() && end == text.data() + text.size()) return whole;
  double real = 0;
  std::from_chars(text.data(), text.data() + text.size(), real);
  return real;
}

// One statement parameter from the channel; the bytes of a BLOB are kept in `bytes`.
std::expected<store::Param, std::string> param(const support::Json& p, std::size_t index,
                                               std::deque<std::string>& bytes) {
  if (p.isNull()) return nullptr;
  // SQLite has no boolean type, so true and false bind as 1 and 0.
  if (p.isBool()) return std::int64_t{p.asBool() ? 1 : 0};
  if (p.isInt()) return p.asInt();
  if (p.isDouble()) return p.asDouble();
  if (p.isNumberText()) return numberParam(p.asNumberText().text);
  // A view into the caller's JSON, not a copy: `args` must outlive the run of the statement.
  if (p.isString()) return std::string_view(p.asString());
  if (const support::Json* b = p.find("base64"); b && b->isString()) {
    auto decoded = support::base64Decode(b->asString());
    if (!decoded) return std::unexpected(fmt::format("Parameter {} is not valid base64.", index));
    // A deque leaves its elements in place as it grows, so blobs bound for earlier parameters
    // still point at their bytes. A vector could move them.
    bytes.push_back(std::move(*decoded));
    return store::Blob{bytes.back()};
  }
  if (const support::Json* big = p.find("bigint"); big && big->isString()) {
    const std::string& text = big->asString();
    std::int64_t whole = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // Unlike `numberParam`, this does not fall back to a REAL, which would round the value:
    // 9223372036854775807 binds, and one more is an error.
    if (ec != std::errc() || end != text.data() + text.size())
      return std::unexpected(fmt::format(
          "Parameter {} ({}) is outside SQLite's 64-bit integer range.", index, text));
    return whole;
  }
  // JSON numbers cannot express the infinities, so they come as text. Any other text under "real"
  // falls through to the error below.
  if (const support::Json* real = p.find("real"); real && real->isString()) {
    if (real->asString() == "Infinity") return std::numeric_limits<double>::infinity();
    if (real->asString() == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::unexpected(fmt::format(
      "Parameter {} must be a string, number, BigInt, boolean, null or bytes.", index));
}

// Integers, reals and bytes go through the wire helpers so that they cross exactly; a cell that
// holds none of the four types is sent as null.
support::Json cellJson(const store::Cell& c) {
  if (const auto* i = std::get_if<std::int64_t>(&c)) return wireInteger(*i);
  if (const auto* d = std::get_if<double>(&c)) return wireReal(*d);
  if (const auto* s = std::get_if<std::string>(&c)) return support::Json(*s);
  if (const auto* b = std::get_if<store::Bytes>(&c)) return wireBytes(b->data);
  return support::Json(nullptr);
}

// Asks the prepared statement itself whether it writes, so the SQL text need not be parsed here.
// The callers check before the run, so a refused statement has had no effect.
bool refusedForReadOnly(bool write, const store::Statement& s) { return !write && !s.readOnly(); }

// What the worker is told: a read-only file refuses a write in SQLite's words, which say less.
std::string messageOf(const store::DbError& e, bool write) {
  // Only a read-only binding gets the replaced text; with write access even a read-only error
  // keeps SQLite's message.
  return !write && e.readOnly() ? std::string(kReadOnly) : e.message;
}

store::Db::Access accessFor(bool write) {
  return write ? store::Db::Access::ReadWrite : store::Db::Access::ReadOnly;
}

// Runs the first statement of args.sql with args.params; {results?, success, meta}.
StoreResult runStatement(store::Db& db, const support::Json& args, bool write, bool keepRows) {
  SqlGuard guard(db);
  std::string text = textArg(args, "sql");
  // A view into `text`, which must therefore stay alive and unchanged. `prepareNext` is called
  // once, so SQL after the first statement is not run.
  std::string_view sql = text;
  auto statement = guard.prepareNext(sql);
  if (!statement) return std::unexpected(messageOf(statement.error(), write));
  if (!*statement) return std::unexpected("the statement is empty");
  if (refusedForReadOnly(write, **statement)) return std::unexpected(kReadOnly);

  // Declared outside the loop because the blobs in `params` point into it until the run is over.
  std::deque<std::string> bytes;
  std::vector<store::Param> params;
  // A missing `params`, or one that is not an array, counts as an empty list.
  if (const support::Json* list = args.find("params"); list && list->isArray()) {
    for (const auto& p : list->asArray()) {
      // Positions in messages start at 1, like SQLite's own: the first bad value is reported as
      // "Parameter 1".
      auto bound = param(p, params.size() + 1, bytes);
      if (!bound) return std::unexpected(bound.error());
      params.push_back(*bound);
    }
  }
  auto rows = guard.run(**statement, params, keepRows);
  if (!rows) return std::unexpected(messageOf(rows.error(), write));

  support::Object out;
  if (keepRows) {
    std::vector<std::string> columns = (*statement)->columns();
    support::Array results;
    for (const store::Row& r : *rows) {
      support::Object row;
      // Rows are keyed by column name, so of two columns with the same name the later one stays:
      // SELECT 1 AS a, 2 AS a gives a = 2.
      for (std::size_t i = 0; i < columns.size() && i < r.size(); ++i) row[columns[i]] = cellJson(r.cell(i));
      results.emplace_back(std::move(row));
    }
    out["results"] = std::move(results);
  }
  support::Object meta;
  // Both figures are read from the connection rather than the statement, so they must be taken
  // after the run and before anything else uses `db`.
  meta["changes"] = wireInteger(db.changes());
  meta["last_row_id"] = wireInteger(db.lastInsertRowId());
  out["success"] = true;
  out["meta"] = std::move(meta);
  return support::Json(std::move(out));
}

}  // namespace

StoreResult WorkerData::dbAll(std::int64_t env, const std::string& name, bool write,
                              const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, true);
}

// Differs from `dbAll` only in not keeping rows: the answer has `success` and `meta` but no
// `results`.
StoreResult WorkerData::dbRun(std::int64_t env, const std::string& name, bool write,
                              const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, false);
}

// Runs a script of several statements without parameters. No transaction is opened here: if the
// second of three is refused, the first has already run and the third is not reached.
StoreResult WorkerData::dbExec(std::int64_t env, const std::string& name, bool write,
                               const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  SqlGuard guard(**db);
  std::string text = textArg(args, "sql");
  std::string_view rest = text;
  // Statement by statement, so that each passes the guard and the read-only check before it runs.
  for (;;) {
    // Each call moves `rest` past the statement it prepares. Preparing one only after the last has
    // run lets a script create a table and then insert into it.
    auto statement = guard.prepareNext(rest);
    if (!statement) return std::unexpected(messageOf(statement.error(), write));
    // The end of the text, not an error: an empty script succeeds here, while `runStatement`
    // refuses empty SQL.
    if (!*statement) break;
    if (refusedForReadOnly(write, **statement)) return std::unexpected(kReadOnly);
    if (auto ran = guard.run(**statement, {}, false); !ran)
      return std::unexpected(messageOf(ran.error(), write));
  }
  support::Object out;
  out["success"] = true;
  return support::Json(std::move(out));
}

}  // namespace local::runtime
