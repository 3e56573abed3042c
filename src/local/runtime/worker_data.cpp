// The kv and database halves of WorkerData (worker_queue.cpp and worker_bucket.cpp hold the rest).
#include "local/runtime/worker_data.h"

#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "local/runtime/worker_files.h"

namespace local::runtime {
namespace {

constexpr std::int64_t kMaxListLimit = 1000;
constexpr const char* kReadOnly =
    "This binding is read-only; bind the database with scope write to change it.";
constexpr const char* kKvTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)";

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A number parameter as SQLite takes it: whole numbers that fit as integers, the rest as reals.
std::optional<store::Param> numberParam(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    if (auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last)
      return store::Param(i);
  }
  double d = 0;
  if (auto [end, ec] = std::from_chars(first, last, d); ec == std::errc() && end == last)
    return store::Param(d);
  return std::nullopt;
}

// The "params" of a worker's statement; texts stay views into `params`.
std::expected<std::vector<store::Param>, std::string> statementParams(const support::Json* params) {
  std::vector<store::Param> out;
  if (!params || !params->isArray()) return out;
  int i = 0;
  for (const auto& p : params->asArray()) {
    ++i;
    std::optional<store::Param> param;
    if (p.isNull()) param = store::Param(nullptr);
    else if (p.isBool()) param = store::Param(std::int64_t{p.asBool() ? 1 : 0});
    else if (p.isInt()) param = store::Param(p.asInt());
    else if (p.isDouble()) param = store::Param(p.asDouble());
    else if (p.isNumberText()) param = numberParam(p.asNumberText().text);
    else if (p.isString()) param = store::Param(std::string_view(p.asString()));
    if (!param)
      return std::unexpected(fmt::format("parameter {} must be a string, number, boolean or null", i));
    out.push_back(*param);
  }
  return out;
}

support::Json cellJson(const store::Cell& c) {
  if (auto* i = std::get_if<std::int64_t>(&c)) return support::Json(static_cast<long long>(*i));
  if (auto* d = std::get_if<double>(&c)) return support::Json(*d);
  if (auto* s = std::get_if<std::string>(&c)) return support::Json(*s);
  return support::Json(nullptr);
}

// Runs one statement a worker wrote; the rows as objects when `rows` is set.
StoreResult runStatement(store::Db& db, const support::Json& args, bool write, bool rows) {
  auto stmt = db.prepareOnce(textArg(args, "sql"));
  if (!stmt) return std::unexpected(stmt.error().message);
  if (!write && !stmt->readOnly()) return std::unexpected(kReadOnly);
  auto params = statementParams(args.find("params"));
  if (!params) return std::unexpected(params.error());
  auto found = stmt->run(*params, rows);
  if (!found) return std::unexpected(found.error().message);
  support::Array results;
  std::vector<std::string> columns = stmt->columns();
  for (const store::Row& r : *found) {
    support::Object row;
    for (std::size_t i = 0; i < columns.size() && i < r.size(); ++i) row[columns[i]] = cellJson(r.cell(i));
    results.emplace_back(std::move(row));
  }
  support::Object meta;
  meta["changes"] = static_cast<long long>(db.changes());
  meta["last_row_id"] = static_cast<long long>(db.lastInsertRowId());
  support::Object out;
  if (rows) out["results"] = std::move(results);
  out["success"] = true;
  out["meta"] = std::move(meta);
  return support::Json(std::move(out));
}

store::Db::Access accessFor(bool write) {
  return write ? store::Db::Access::ReadWrite : store::Db::Access::ReadOnly;
}

}  // namespace

WorkerData::WorkerData(std::string folder, Clock now)
    : folder_(std::move(folder)), now_(now ? std::move(now) : Clock(systemNow)) {}

std::string WorkerData::path(std::int64_t env, const std::string& kind, const std::string& name) const {
  return fmt::format("{}/{}/{}-{}.sqlite", folder_, env, kind, name);
}

StoreResult WorkerData::kvGet(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  auto rows = (*db)->query("SELECT value FROM kv WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
                           {key, now_() / 1000});
  if (!rows) return std::unexpected(rows.error().message);
  return rows->empty() ? support::Json(nullptr) : support::Json(rows->front().text(0));
}

StoreResult WorkerData::kvPut(std::int64_t env, const std::string& name, const support::Json& args) {
  std::string key = textArg(args, "key");
  if (key.empty() || key.size() > 512) return std::unexpected("Keys are 1 to 512 bytes long.");
  store::Param expires = nullptr;
  if (auto ttl = wholeNumber(args.find("expiration_ttl"))) {
    if (*ttl < 1) return std::unexpected("expirationTtl must be at least 1 second.");
    expires = now_() / 1000 + *ttl;
  } else if (auto at = wholeNumber(args.find("expiration"))) {
    expires = *at;
  }
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  std::string value = textArg(args, "value");
  auto put = (*db)->execute(
      "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT (key) DO "
      "UPDATE SET value = excluded.value, expires_at = excluded.expires_at",
      {key, value, expires});
  if (!put) return std::unexpected(put.error().message);
  return support::Json(nullptr);
}

StoreResult WorkerData::kvDelete(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  auto gone = (*db)->execute("DELETE FROM kv WHERE key = ?1", {key});
  if (!gone) return std::unexpected(gone.error().message);
  return support::Json(nullptr);
}

StoreResult WorkerData::kvList(std::int64_t env, const std::string& name, const support::Json& args) {
  std::int64_t limit = wholeNumber(args.find("limit")).value_or(1000);
  if (limit < 1 || limit > kMaxListLimit) return std::unexpected("limit must be from 1 to 1000.");
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  // The cursor is the last key of the previous page; keys come in byte order. The prefix is
  // matched with substr rather than LIKE, whose wildcards a prefix may contain.
  std::string prefix = textArg(args, "prefix"), cursor = textArg(args, "cursor");
  auto rows = (*db)->query(
      "SELECT key, expires_at FROM kv WHERE substr(key, 1, length(?1)) = ?1 AND key > ?2 "
      "AND (expires_at IS NULL OR expires_at > ?3) ORDER BY key LIMIT ?4",
      {prefix, cursor, now_() / 1000, limit + 1});
  if (!rows) return std::unexpected(rows.error().message);
  bool complete = static_cast<std::int64_t>(rows->size()) <= limit;
  support::Array keys;
  for (std::size_t i = 0; i < rows->size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const store::Row& r = (*rows)[i];
    support::Object k;
    k["name"] = r.text(0);
    k["expiration"] = cellJson(r.cell(1));
    keys.emplace_back(std::move(k));
  }
  support::Object out;
  out["list_complete"] = complete;
  out["cursor"] = complete || keys.empty() ? support::Json(nullptr) : *keys.back().find("name");
  out["keys"] = std::move(keys);
  return support::Json(std::move(out));
}

StoreResult WorkerData::dbAll(std::int64_t env, const std::string& name, bool write,
                              const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, true);
}

StoreResult WorkerData::dbRun(std::int64_t env, const std::string& name, bool write,
                              const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  return runStatement(**db, args, write, false);
}

StoreResult WorkerData::dbExec(std::int64_t env, const std::string& name, bool write,
                               const support::Json& args) {
  // A read-only binding opens the file read-only, so SQLite itself refuses any change.
  auto db = openResource(folder_, path(env, "database", name), accessFor(write));
  if (!db) return std::unexpected(db.error());
  if (auto ran = (*db)->script(textArg(args, "sql")); !ran)
    return std::unexpected(!write && ran.error().readOnly() ? kReadOnly : ran.error().message);
  support::Object out;
  out["success"] = true;
  return support::Json(std::move(out));
}

}  // namespace local::runtime
