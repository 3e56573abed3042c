// The kv half of WorkerData (worker_sql.cpp, worker_queue.cpp and worker_bucket.cpp hold the rest).
#include "local/runtime/worker_data.h"

#include <chrono>

#include <fmt/format.h>

#include "local/runtime/wire_values.h"
#include "local/runtime/worker_files.h"

namespace local::runtime {
namespace {

// Also the page size when the caller names no limit.
constexpr std::int64_t kMaxListLimit = 1000;
// Values are bytes. Files from before kept text in the same column, which reads as its bytes.
constexpr const char* kKvTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL, expires_at INTEGER)";

// Milliseconds, whereas expires_at in the kv table holds seconds; hence the kv methods divide
// now_() by 1000.
std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty Clock falls back to the system time, so now_ can be called without a check.
WorkerData::WorkerData(std::string folder, Clock now)
    : folder_(std::move(folder)), now_(now ? std::move(now) : Clock(systemNow)) {}

// Shared by kvPut and bucketPut. A missing member is passed on as null, so it gets the same "must
// be bytes" error as a wrong one. The limit applies to the decoded bytes, not to the longer base64
// text.
std::expected<std::string, std::string> WorkerData::value(const support::Json& args) {
  const support::Json* v = args.find("value");
  auto bytes = bytesFrom(v ? *v : support::Json(), "The value");
  if (bytes && bytes->size() > kMaxValueBytes) return std::unexpected("A value is at most 25 MiB.");
  return bytes;
}

// The kind is part of the file name, so a kv store and a bucket both called "a" in environment 3
// use 3/kv-a.sqlite and 3/bucket-a.sqlite.
std::string WorkerData::path(std::int64_t env, const std::string& kind, const std::string& name) const {
  return fmt::format("{}/{}/{}-{}.sqlite", folder_, env, kind, name);
}

StoreResult WorkerData::kvGet(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  // Expired keys are filtered out here, not deleted. At 10900 ms the current second is 10: a key
  // with expires_at 10 is gone, one with 11 is still found.
  auto rows = (*db)->query("SELECT value FROM kv WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
                           {key, now_() / 1000});
  if (!rows) return std::unexpected(rows.error().message);
  return rows->empty() ? support::Json(nullptr) : wireBytes(rows->front().text(0));
}

// Arguments are checked before the file is opened, so a refused put leaves no new database behind.
StoreResult WorkerData::kvPut(std::int64_t env, const std::string& name, const support::Json& args) {
  std::string key = textArg(args, "key");
  if (key.empty() || key.size() > 512) return std::unexpected("Keys are 1 to 512 bytes long.");
  auto bytes = value(args);
  if (!bytes) return std::unexpected(bytes.error());
  store::Param expires = nullptr;
  // A time to live wins over an absolute expiration when both are given. At 100900 ms a ttl of 60
  // is stored as 100 + 60 = 160. A fraction is dropped first, so 0.5 becomes 0 and is refused.
  if (auto ttl = wholeNumber(args.find("expiration_ttl"))) {
    if (*ttl < 1) return std::unexpected("expirationTtl must be at least 1 second.");
    expires = now_() / 1000 + *ttl;
  } else if (auto at = wholeNumber(args.find("expiration"))) {
    // Taken as it is, in Unix seconds. A time already past is accepted, and the key is then hidden
    // from reads at once.
    expires = *at;
  }
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  // Overwriting replaces the expiry too: a put without one makes a key that used to expire
  // permanent.
  auto put = (*db)->execute(
      "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT (key) DO "
      "UPDATE SET value = excluded.value, expires_at = excluded.expires_at",
      {key, store::Blob{*bytes}, expires});
  if (!put) return std::unexpected(put.error().message);
  return support::Json(nullptr);
}

// Deleting a key that does not exist succeeds with the same null answer.
StoreResult WorkerData::kvDelete(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  auto gone = (*db)->execute("DELETE FROM kv WHERE key = ?1", {key});
  if (!gone) return std::unexpected(gone.error().message);
  return support::Json(nullptr);
}

StoreResult WorkerData::kvList(std::int64_t env, const std::string& name, const support::Json& args,
                               bool withValues) {
  std::int64_t limit = wholeNumber(args.find("limit")).value_or(1000);
  // This bound also keeps `limit + 1` below from overflowing.
  if (limit < 1 || limit > kMaxListLimit) return std::unexpected("limit must be from 1 to 1000.");
  auto db = openTable(folder_, path(env, "kv", name), kKvTable);
  if (!db) return std::unexpected(db.error());
  // The cursor is the last key of the previous page; keys come in byte order. The prefix is
  // matched with substr rather than LIKE, whose wildcards a prefix may contain.
  std::string prefix = textArg(args, "prefix"), cursor = textArg(args, "cursor");
  // One row more than asked for is fetched, to learn whether another page follows. An empty cursor
  // starts at the beginning, because kvPut refuses empty keys.
  auto rows = (*db)->query(
      "SELECT key, expires_at, value FROM kv WHERE substr(key, 1, length(?1)) = ?1 AND key > ?2 "
      "AND (expires_at IS NULL OR expires_at > ?3) ORDER BY key LIMIT ?4",
      {prefix, cursor, now_() / 1000, limit + 1});
  if (!rows) return std::unexpected(rows.error().message);
  // With limit 2 and three rows found, the list is incomplete: two keys are returned and the
  // cursor is the second, so the next page starts at the third.
  bool complete = static_cast<std::int64_t>(rows->size()) <= limit;
  support::Array keys;
  for (std::size_t i = 0; i < rows->size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const store::Row& r = (*rows)[i];
    support::Object k;
    k["name"] = r.text(0);
    k["expiration"] = r.isNull(1) ? support::Json(nullptr) : support::Json(r.integer(1));
    if (withValues) k["value"] = wireBytes(r.text(2));
    keys.emplace_back(std::move(k));
  }
  support::Object out;
  out["list_complete"] = complete;
  // Must come before `keys` is moved into the answer, since the cursor is copied from its last
  // entry.
  out["cursor"] = complete || keys.empty() ? support::Json(nullptr) : *keys.back().find("name");
  out["keys"] = std::move(keys);
  return support::Json(std::move(out));
}

}  // namespace local::runtime
