// Database bindings: a worker's own SQL on its own file, under the SqlGuard and within its time
// budget, with values that cross the channel exactly (wire_values.h). A result is written as the
// channel's JSON while its rows are read, and stopped at the guard's result limit: no row is
// copied, and no tree of values is built, on the way to the answer.
#include <charconv>
#include <deque>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "local/runtime/sql_guard.h"
#include "local/runtime/wire_values.h"
#include "local/runtime/worker_data.h"
#include "local/runtime/worker_files.h"
#include "support/base64.h"

namespace local::runtime {
namespace {

constexpr std::size_t kGrowAtOnceAfter = 1024 * 1024;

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

// The most a cell may add to the answer: a value's bytes, in base64 or as escaped text (which
// may come out longer; the check after the row catches that).
std::size_t cellSize(const store::RowView& row, int i) {
  switch (row.type(i)) {
    case store::RowView::Type::Blob: return wireBytesSize(row.bytes(i).size());
    case store::RowView::Type::Text: return row.bytes(i).size() + 2;
    default: return 32;
  }
}

void appendCell(std::string& out, const store::RowView& row, int i) {
  switch (row.type(i)) {
    case store::RowView::Type::Integer: return appendWireInteger(out, row.integer(i));
    case store::RowView::Type::Real: return appendWireReal(out, row.real(i));
    case store::RowView::Type::Text: return appendJsonString(out, row.bytes(i));
    case store::RowView::Type::Blob: return appendWireBytes(out, row.bytes(i));
    case store::RowView::Type::Null: out += "null"; return;
  }
}

// Writes each row as an object of its columns (in the statement's order) straight into `out`
// while the statement steps, and stops it once the answer would pass the result limit.
DbOutcome writeRows(SqlGuard& guard, store::Statement& statement, std::span<const store::Param> params,
                    bool write, std::string& out) {
  std::vector<std::string> keys;
  for (const std::string& name : statement.columns()) {
    keys.emplace_back();
    appendJsonString(keys.back(), name);
    keys.back() += ':';
  }
  const std::size_t start = out.size();
  bool tooLarge = false;
  out += R"("results":[)";
  bool firstRow = true;
  auto ran = guard.each(statement, params, [&](const store::RowView& row) {
    std::size_t need = 2;
    for (int i = 0; i < row.size(); ++i) need += keys[static_cast<std::size_t>(i)].size() + 1 + cellSize(row, i);
    if (out.size() - start + need > SqlGuard::kMaxResultBytes) return !(tooLarge = true);
    // Past its first MiB the answer gets room for the largest at once: pages it never writes
    // cost no memory, and the text is never copied as it grows.
    if (out.size() + need > out.capacity() && out.size() - start + need > kGrowAtOnceAfter)
      out.reserve(start + SqlGuard::kMaxResultBytes + kGrowAtOnceAfter);
    out += firstRow ? "{" : ",{";
    firstRow = false;
    for (int i = 0; i < row.size() && static_cast<std::size_t>(i) < keys.size(); ++i) {
      if (i > 0) out += ',';
      out += keys[static_cast<std::size_t>(i)];
      appendCell(out, row, i);
    }
    out += '}';
    return !(tooLarge = out.size() - start > SqlGuard::kMaxResultBytes);
  });
  if (!ran) return std::unexpected(messageOf(ran.error(), write));
  if (tooLarge) return std::unexpected(SqlGuard::resultTooLarge());
  out += "],";
  return {};
}

void appendMeta(std::string& out, store::Db& db) {
  out += R"("meta":{"changes":)";
  appendWireInteger(out, db.changes());
  out += R"(,"last_row_id":)";
  appendWireInteger(out, db.lastInsertRowId());
  out += "}";
}

// Runs the first statement of args.sql with args.params and appends {results?, success, meta}.
DbOutcome runStatement(store::Db& db, const support::Json& args, bool write, bool keepRows,
                       std::chrono::milliseconds budget, std::string& out) {
  SqlGuard guard(db, budget);
  std::string text = textArg(args, "sql");
  std::string_view sql = text;
  auto statement = guard.prepareNext(sql);
  if (!statement) return std::unexpected(messageOf(statement.error(), write));
  if (!*statement) return std::unexpected("the statement is empty");
  if (refusedForReadOnly(write, **statement)) return std::unexpected(kReadOnly);

  std::deque<std::string> bytes;
  std::vector<store::Param> params;
  if (const support::Json* list = args.find("params"); list && list->isArray()) {
    for (const auto& p : list->asArray()) {
      auto bound = param(p, params.size() + 1, bytes);
      if (!bound) return std::unexpected(bound.error());
      params.push_back(*bound);
    }
  }
  out += '{';
  if (keepRows) {
    if (auto rows = writeRows(guard, **statement, params, write, out); !rows) return rows;
  } else if (auto ran = guard.run(**statement, params, false); !ran) {
    return std::unexpected(messageOf(ran.error(), write));
  }
  out += R"("success":true,)";
  appendMeta(out, db);
  out += '}';
  return {};
}

}  // namespace

DbOutcome WorkerData::dbAll(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                            std::chrono::milliseconds budget, std::string& out) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, true, budget, out);
}

DbOutcome WorkerData::dbRun(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                            std::chrono::milliseconds budget, std::string& out) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, false, budget, out);
}

DbOutcome WorkerData::dbExec(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                             std::chrono::milliseconds budget, std::string& out) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  SqlGuard guard(**db, budget);
  std::string text = textArg(args, "sql");
  std::string_view rest = text;
  // Statement by statement, so that each passes the guard and the read-only check before it runs.
  for (;;) {
    auto statement = guard.prepareNext(rest);
    if (!statement) return std::unexpected(messageOf(statement.error(), write));
    if (!*statement) break;
    if (refusedForReadOnly(write, **statement)) return std::unexpected(kReadOnly);
    if (auto ran = guard.run(**statement, {}, false); !ran)
      return std::unexpected(messageOf(ran.error(), write));
  }
  out += R"({"success":true})";
  return {};
}

}  // namespace local::runtime
