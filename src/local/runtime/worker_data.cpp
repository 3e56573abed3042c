#include "local/runtime/worker_data.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "local/store/unix_time.h"
#include "support/sha256.h"

namespace local::runtime {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

constexpr std::int64_t kMaxListLimit = 1000;

std::expected<DbPtr, std::string> openDb(const std::string& path, bool write) {
  sqlite3* raw = nullptr;
  int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("cannot open the store: {}", sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

std::string text(const support::Json& args, std::string_view key) {
  const support::Json* v = args.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

std::optional<std::int64_t> integer(const support::Json* v) {
  if (!v) return std::nullopt;
  if (v->isInt()) return v->asInt();
  if (v->isNumberText()) {
    try {
      return static_cast<std::int64_t>(std::stod(v->asNumberText().text));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string lastError(sqlite3* db) { return sqlite3_errmsg(db); }

std::expected<void, std::string> bindParams(sqlite3* db, sqlite3_stmt* s, const support::Json* params) {
  if (!params || !params->isArray()) return {};
  int i = 0;
  for (const auto& p : params->asArray()) {
    ++i;
    int rc = SQLITE_OK;
    if (p.isNull()) rc = sqlite3_bind_null(s, i);
    else if (p.isBool()) rc = sqlite3_bind_int64(s, i, p.asBool() ? 1 : 0);
    else if (p.isInt()) rc = sqlite3_bind_int64(s, i, p.asInt());
    else if (p.isDouble()) rc = sqlite3_bind_double(s, i, p.asDouble());
    else if (p.isNumberText()) {
      const std::string& t = p.asNumberText().text;
      if (t.find_first_of(".eE") == std::string::npos) rc = sqlite3_bind_int64(s, i, std::stoll(t));
      else rc = sqlite3_bind_double(s, i, std::stod(t));
    } else if (p.isString()) {
      rc = sqlite3_bind_text(s, i, p.asString().data(), static_cast<int>(p.asString().size()),
                             SQLITE_TRANSIENT);
    } else {
      return std::unexpected(fmt::format("parameter {} must be a string, number, boolean or null", i));
    }
    if (rc != SQLITE_OK) return std::unexpected(lastError(db));
  }
  return {};
}

support::Json column(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return support::Json(static_cast<long long>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT: return support::Json(sqlite3_column_double(s, i));
    case SQLITE_NULL: return support::Json(nullptr);
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return support::Json(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    }
  }
}

// Runs one statement; the rows as objects when `rows` is set.
std::expected<support::Json, std::string> runStatement(sqlite3* db, const support::Json& args,
                                                       bool write, bool rows) {
  std::string sql = text(args, "sql");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return std::unexpected(lastError(db));
  StmtPtr s(raw);
  if (!s) return std::unexpected("the statement is empty");
  if (!write && !sqlite3_stmt_readonly(s.get()))
    return std::unexpected("This binding is read-only; bind the database with scope write to change it.");
  if (auto b = bindParams(db, s.get(), args.find("params")); !b) return std::unexpected(b.error());
  support::Array results;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    if (!rows) continue;
    support::Object row;
    for (int i = 0; i < sqlite3_column_count(s.get()); ++i)
      row[sqlite3_column_name(s.get(), i)] = column(s.get(), i);
    results.emplace_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(lastError(db));
  support::Object meta;
  meta["changes"] = static_cast<long long>(sqlite3_changes64(db));
  meta["last_row_id"] = static_cast<long long>(sqlite3_last_insert_rowid(db));
  support::Object out;
  if (rows) out["results"] = std::move(results);
  out["success"] = true;
  out["meta"] = std::move(meta);
  return support::Json(std::move(out));
}

}  // namespace

std::string WorkerData::path(std::int64_t env, const std::string& kind, const std::string& name) const {
  return fmt::format("{}/{}/{}-{}.sqlite", folder_, env, kind, name);
}

namespace {

// Opens a resource's file, creating it (and for kv its table) on first use.
std::expected<DbPtr, std::string> openResource(const std::string& folder, const std::string& path,
                                               bool write) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::chmod(folder.c_str(), 0700);
  if (!write && !std::filesystem::exists(path, ec)) {
    // A read-only binding to a database nobody wrote yet sees an empty one.
    auto created = openDb(path, true);
    if (!created) return created;
  }
  return openDb(path, write);
}

std::expected<DbPtr, std::string> openKv(const std::string& folder, const std::string& path) {
  auto db = openResource(folder, path, true);
  if (!db) return db;
  if (sqlite3_exec(db->get(),
                   "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                   "expires_at INTEGER)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  return db;
}

}  // namespace

StoreResult WorkerData::kvGet(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openKv(folder_, path(env, "kv", name));
  if (!db) return std::unexpected(db.error());
  support::Object a;
  a["sql"] = "SELECT value FROM kv WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?2)";
  a["params"] = support::Array{support::Json(text(args, "key")), support::Json(static_cast<long long>(store::nowUnix()))};
  auto r = runStatement(db->get(), support::Json(std::move(a)), false, true);
  if (!r) return r;
  const auto& rows = r->find("results")->asArray();
  return rows.empty() ? support::Json(nullptr) : *rows.front().find("value");
}

StoreResult WorkerData::kvPut(std::int64_t env, const std::string& name, const support::Json& args) {
  std::string key = text(args, "key");
  if (key.empty() || key.size() > 512) return std::unexpected("Keys are 1 to 512 bytes long.");
  std::optional<std::int64_t> expires;
  if (auto ttl = integer(args.find("expiration_ttl"))) {
    if (*ttl < 1) return std::unexpected("expirationTtl must be at least 1 second.");
    expires = store::nowUnix() + *ttl;
  } else if (auto at = integer(args.find("expiration"))) {
    expires = *at;
  }
  auto db = openKv(folder_, path(env, "kv", name));
  if (!db) return std::unexpected(db.error());
  support::Object a;
  a["sql"] = "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT (key) DO "
             "UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
  a["params"] = support::Array{support::Json(key), support::Json(text(args, "value")),
                               expires ? support::Json(static_cast<long long>(*expires)) : support::Json(nullptr)};
  auto r = runStatement(db->get(), support::Json(std::move(a)), true, false);
  if (!r) return r;
  return support::Json(nullptr);
}

StoreResult WorkerData::kvDelete(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openKv(folder_, path(env, "kv", name));
  if (!db) return std::unexpected(db.error());
  support::Object a;
  a["sql"] = "DELETE FROM kv WHERE key = ?1";
  a["params"] = support::Array{support::Json(text(args, "key"))};
  auto r = runStatement(db->get(), support::Json(std::move(a)), true, false);
  if (!r) return r;
  return support::Json(nullptr);
}

StoreResult WorkerData::kvList(std::int64_t env, const std::string& name, const support::Json& args) {
  std::int64_t limit = integer(args.find("limit")).value_or(1000);
  if (limit < 1 || limit > kMaxListLimit) return std::unexpected("limit must be from 1 to 1000.");
  auto db = openKv(folder_, path(env, "kv", name));
  if (!db) return std::unexpected(db.error());
  // The cursor is the last key of the previous page; keys come in byte order. The prefix is
  // matched with substr rather than LIKE, whose wildcards a prefix may contain.
  support::Object a;
  a["sql"] = "SELECT key, expires_at FROM kv WHERE substr(key, 1, length(?1)) = ?1 AND key > ?2 "
             "AND (expires_at IS NULL OR expires_at > ?3) ORDER BY key LIMIT ?4";
  a["params"] = support::Array{support::Json(text(args, "prefix")), support::Json(text(args, "cursor")),
                               support::Json(static_cast<long long>(store::nowUnix())),
                               support::Json(static_cast<long long>(limit + 1))};
  auto r = runStatement(db->get(), support::Json(std::move(a)), false, true);
  if (!r) return r;
  support::Array keys;
  const auto& rows = r->find("results")->asArray();
  bool complete = static_cast<std::int64_t>(rows.size()) <= limit;
  for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    support::Object k;
    k["name"] = *rows[i].find("key");
    k["expiration"] = *rows[i].find("expires_at");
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
  auto db = openResource(folder_, path(env, "database", name), write);
  if (!db) return std::unexpected(db.error());
  return runStatement(db->get(), args, write, true);
}

StoreResult WorkerData::dbRun(std::int64_t env, const std::string& name, bool write,
                          const support::Json& args) {
  auto db = openResource(folder_, path(env, "database", name), write);
  if (!db) return std::unexpected(db.error());
  return runStatement(db->get(), args, write, false);
}

StoreResult WorkerData::dbExec(std::int64_t env, const std::string& name, bool write,
                           const support::Json& args) {
  // A read-only binding opens the file read-only, so SQLite itself refuses any change.
  auto db = openResource(folder_, path(env, "database", name), write);
  if (!db) return std::unexpected(db.error());
  std::string sql = text(args, "sql");
  char* err = nullptr;
  if (sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : lastError(db->get());
    sqlite3_free(err);
    if (!write && (sqlite3_errcode(db->get()) & 0xff) == SQLITE_READONLY)
      message = "This binding is read-only; bind the database with scope write to change it.";
    return std::unexpected(message);
  }
  support::Object out;
  out["success"] = true;
  return support::Json(std::move(out));
}

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<DbPtr, std::string> openQueue(const std::string& folder, const std::string& path) {
  auto db = openResource(folder, path, true);
  if (!db) return db;
  if (sqlite3_exec(db->get(),
                   "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL "
                   "UNIQUE, body TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, visible_at "
                   "INTEGER NOT NULL, created_at INTEGER NOT NULL)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  return db;
}

// Runs `sql` with `params`, rows wanted or not.
std::expected<support::Json, std::string> sql(sqlite3* db, const char* text, support::Array params,
                                              bool rows) {
  support::Object a;
  a["sql"] = text;
  a["params"] = std::move(params);
  return runStatement(db, support::Json(std::move(a)), true, rows);
}

long long ll(std::int64_t v) { return static_cast<long long>(v); }

}  // namespace

StoreResult WorkerData::queueSend(std::int64_t env, const std::string& name, const support::Json& bodies) {
  if (!bodies.isArray() || bodies.asArray().empty() || bodies.asArray().size() > 100)
    return std::unexpected("Send 1 to 100 messages at a time.");
  auto db = openQueue(folder_, path(env, "queue", name));
  if (!db) return std::unexpected(db.error());
  if (sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  std::int64_t now = nowMs();
  for (const auto& b : bodies.asArray()) {
    if (!b.isString() || b.asString().size() > 128 * 1024) {
      sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected("A message must be at most 128 KiB as JSON.");
    }
    auto id = crypto::randomBytes(16);
    if (!id) return std::unexpected("no randomness for a message id");
    auto r = sql(db->get(), "INSERT INTO messages (id, body, visible_at, created_at) VALUES (?1, ?2, ?3, ?3)",
                 {support::Json(crypto::hexEncode(*id)), b, support::Json(ll(now))}, false);
    if (!r) {
      sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  if (sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  return support::Json(nullptr);
}

StoreResult WorkerData::queueTake(std::int64_t env, const std::string& name, std::int64_t batch,
                              std::int64_t maxWaitMs, std::int64_t hideMs) {
  auto db = openQueue(folder_, path(env, "queue", name));
  if (!db) return std::unexpected(db.error());
  if (sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  struct Rollback {
    sqlite3* db;
    bool done = false;
    ~Rollback() {
      if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } guard{db->get()};
  std::int64_t now = nowMs();
  auto waiting = sql(db->get(), "SELECT count(*) AS n, min(visible_at) AS oldest FROM messages WHERE visible_at <= ?1",
                     {support::Json(ll(now))}, true);
  if (!waiting) return waiting;
  const support::Json& row = waiting->find("results")->asArray().front();
  std::int64_t count = row.find("n")->asInt();
  if (count == 0) return support::Json(support::Array{});
  if (count < batch && now - row.find("oldest")->asInt() < maxWaitMs) return support::Json(support::Array{});
  auto taken = sql(db->get(),
                   "UPDATE messages SET visible_at = ?1, attempts = attempts + 1 WHERE seq IN "
                   "(SELECT seq FROM messages WHERE visible_at <= ?2 ORDER BY seq LIMIT ?3) "
                   "RETURNING id, body, attempts, created_at AS timestamp",
                   {support::Json(ll(now + hideMs)), support::Json(ll(now)), support::Json(ll(batch))}, true);
  if (!taken) return taken;
  if (sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  guard.done = true;
  return *taken->find("results");
}

StoreResult WorkerData::queueSettle(std::int64_t env, const std::string& name, const support::Json& acks,
                                const support::Json& retries, std::int64_t maxAttempts) {
  auto db = openQueue(folder_, path(env, "queue", name));
  if (!db) return std::unexpected(db.error());
  support::Array dropped;
  for (const auto& id : acks.isArray() ? acks.asArray() : support::Array{})
    if (auto r = sql(db->get(), "DELETE FROM messages WHERE id = ?1", {id}, false); !r) return r;
  for (const auto& id : retries.isArray() ? retries.asArray() : support::Array{}) {
    auto gone = sql(db->get(), "DELETE FROM messages WHERE id = ?1 AND attempts >= ?2 RETURNING id",
                    {id, support::Json(ll(maxAttempts))}, true);
    if (!gone) return gone;
    if (!gone->find("results")->asArray().empty()) {
      dropped.push_back(id);
      continue;
    }
    if (auto r = sql(db->get(), "UPDATE messages SET visible_at = 0 WHERE id = ?1", {id}, false); !r)
      return r;
  }
  return support::Json(std::move(dropped));
}

namespace {

std::expected<DbPtr, std::string> openBucket(const std::string& folder, const std::string& path) {
  auto db = openResource(folder, path, true);
  if (!db) return db;
  if (sqlite3_exec(db->get(),
                   "CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                   "etag TEXT NOT NULL, uploaded INTEGER NOT NULL, deleted_at INTEGER)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  return db;
}

support::Json changed(const char* event, const std::string& key, support::Json object = nullptr) {
  support::Object out;
  out["event"] = event ? support::Json(event) : support::Json(nullptr);
  out["key"] = key;
  out["object"] = std::move(object);
  return support::Json(std::move(out));
}

std::expected<std::string, std::string> objectKey(const support::Json& args, std::string_view field) {
  std::string key = text(args, field);
  if (key.empty() || key.size() > 1024) return std::unexpected("Object keys are 1 to 1024 bytes long.");
  return key;
}

}  // namespace

StoreResult WorkerData::bucketPut(std::int64_t env, const std::string& name, const support::Json& args) {
  auto key = objectKey(args, "key");
  if (!key) return std::unexpected(key.error());
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  std::string value = text(args, "value");
  auto before = sql(db->get(), "SELECT 1 FROM objects WHERE key = ?1 AND deleted_at IS NULL",
                    {support::Json(*key)}, true);
  if (!before) return before;
  bool existed = !before->find("results")->asArray().empty();
  auto r = sql(db->get(),
               "INSERT INTO objects (key, value, etag, uploaded) VALUES (?1, ?2, ?3, ?4) ON CONFLICT "
               "(key) DO UPDATE SET value = excluded.value, etag = excluded.etag, uploaded = "
               "excluded.uploaded, deleted_at = NULL",
               {support::Json(*key), support::Json(value), support::Json(support::sha256Hex(value)),
                support::Json(ll(nowMs()))},
               false);
  if (!r) return r;
  return changed(existed ? "updated" : "created", *key);
}

StoreResult WorkerData::bucketGet(std::int64_t env, const std::string& name, const support::Json& args,
                              bool body) {
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  auto r = sql(db->get(),
               body ? "SELECT key, value, length(CAST(value AS BLOB)) AS size, etag, uploaded FROM objects "
                      "WHERE key = ?1 AND deleted_at IS NULL"
                    : "SELECT key, length(CAST(value AS BLOB)) AS size, etag, uploaded FROM objects "
                      "WHERE key = ?1 AND deleted_at IS NULL",
               {support::Json(text(args, "key"))}, true);
  if (!r) return r;
  const auto& rows = r->find("results")->asArray();
  return changed(nullptr, text(args, "key"), rows.empty() ? support::Json(nullptr) : rows.front());
}

StoreResult WorkerData::bucketDelete(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  std::string key = text(args, "key");
  auto r = sql(db->get(), "UPDATE objects SET deleted_at = ?2 WHERE key = ?1 AND deleted_at IS NULL",
               {support::Json(key), support::Json(ll(nowMs()))}, false);
  if (!r) return r;
  return changed(sqlite3_changes(db->get()) > 0 ? "deleted" : nullptr, key);
}

StoreResult WorkerData::bucketList(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  auto r = sql(db->get(),
               "SELECT key, length(CAST(value AS BLOB)) AS size, etag, uploaded FROM objects WHERE "
               "deleted_at IS NULL AND substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT 1000",
               {support::Json(text(args, "prefix"))}, true);
  if (!r) return r;
  support::Object out;
  out["objects"] = *r->find("results");
  return changed(nullptr, "", support::Json(std::move(out)));
}

StoreResult WorkerData::bucketRename(std::int64_t env, const std::string& name, const support::Json& args) {
  auto from = objectKey(args, "from");
  if (!from) return std::unexpected(from.error());
  auto to = objectKey(args, "to");
  if (!to) return std::unexpected(to.error());
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  if (sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  auto moved = sql(db->get(),
                   "INSERT INTO objects (key, value, etag, uploaded) SELECT ?2, value, etag, uploaded "
                   "FROM objects WHERE key = ?1 AND deleted_at IS NULL ON CONFLICT (key) DO UPDATE "
                   "SET value = excluded.value, etag = excluded.etag, uploaded = excluded.uploaded, "
                   "deleted_at = NULL",
                   {support::Json(*from), support::Json(*to)}, false);
  bool found = moved && sqlite3_changes(db->get()) > 0;
  if (found) moved = sql(db->get(), "DELETE FROM objects WHERE key = ?1", {support::Json(*from)}, false);
  if (!moved || !found) {
    sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (!moved) return moved;
    return std::unexpected(fmt::format("There is no object {}.", *from));
  }
  if (sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(lastError(db->get()));
  auto out = changed("renamed", *to);
  out.asObject()["old_key"] = *from;
  return out;
}

StoreResult WorkerData::bucketRestore(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openBucket(folder_, path(env, "bucket", name));
  if (!db) return std::unexpected(db.error());
  std::string key = text(args, "key");
  auto r = sql(db->get(), "UPDATE objects SET deleted_at = NULL WHERE key = ?1 AND deleted_at IS NOT NULL",
               {support::Json(key)}, false);
  if (!r) return r;
  if (sqlite3_changes(db->get()) == 0) return std::unexpected(fmt::format("There is no deleted object {}.", key));
  return changed("restored", key);
}

void WorkerData::remove(std::int64_t env, const std::string& kind, const std::string& name) {
  std::error_code ec;
  std::string p = path(env, kind, name);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p + suffix, ec);
}

}  // namespace local::runtime
