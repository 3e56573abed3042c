// Buckets: objects by key with their bytes, size, etag and time; a deleted object is kept aside
// so that a versioned bucket can restore it.
#include <fmt/format.h>

#include "local/runtime/wire_values.h"
#include "local/runtime/worker_data.h"
#include "local/runtime/worker_files.h"
#include "support/sha256.h"

namespace local::runtime {
namespace {

// Values are bytes. Files from before kept text in the same column, which reads as its bytes;
// hence the sizes are taken as lengths in bytes.
constexpr const char* kBucketSchema =
    "CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY, value BLOB NOT NULL, "
    "etag TEXT NOT NULL, uploaded INTEGER NOT NULL, deleted_at INTEGER)";

// Builds the answer that the bucket operations share. A null event tells the caller that nothing
// changed, which is how reads and a delete without effect report.
support::Json changed(const char* event, const std::string& key, support::Json object = nullptr) {
  support::Object out;
  out["event"] = event ? support::Json(event) : support::Json(nullptr);
  out["key"] = key;
  out["object"] = std::move(object);
  return support::Json(std::move(out));
}

// The length is counted in bytes, not characters. A missing or non-text member reads as empty and
// so fails here too. Put and rename, which write keys, check them this way; the other operations
// just look for the key and find nothing.
std::expected<std::string, std::string> objectKey(const support::Json& args, std::string_view field) {
  std::string key = textArg(args, field);
  if (key.empty() || key.size() > 1024) return std::unexpected("Object keys are 1 to 1024 bytes long.");
  return key;
}

// {key, size, etag, uploaded} from the columns key, size, etag, uploaded (and value, when asked).
support::Json objectJson(const store::Row& r, bool withValue) {
  support::Object o;
  o["key"] = r.text(0);
  o["size"] = r.integer(1);
  o["etag"] = r.text(2);
  o["uploaded"] = r.integer(3);
  // Column 4 exists only in the query that bucketGet runs with `body` set, so `withValue` must
  // match the columns selected.
  if (withValue) o["value"] = wireBytes(r.text(4));
  return support::Json(std::move(o));
}

}  // namespace

// Stores the bytes under the key, replacing an object already there. Key and value are checked
// before the file is opened, so a refused call does not create a database.
StoreResult WorkerData::bucketPut(std::int64_t env, const std::string& name, const support::Json& args) {
  auto key = objectKey(args, "key");
  if (!key) return std::unexpected(key.error());
  auto bytes = value(args);
  if (!bytes) return std::unexpected(bytes.error());
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  // Read inside the write transaction, so that no other writer can add or delete the key between
  // this look and the insert. A deleted object does not count as present: putting over it reports
  // "created".
  auto before = (*db)->query("SELECT 1 FROM objects WHERE key = ?1 AND deleted_at IS NULL", {*key});
  if (!before) return std::unexpected(before.error().message);
  // The key is unique even among deleted objects, so a put may meet a kept row. Clearing
  // deleted_at brings that row back to life with the new bytes, and the old ones can no longer be
  // restored.
  auto put = (*db)->execute(
      "INSERT INTO objects (key, value, etag, uploaded) VALUES (?1, ?2, ?3, ?4) ON CONFLICT "
      "(key) DO UPDATE SET value = excluded.value, etag = excluded.etag, uploaded = "
      "excluded.uploaded, deleted_at = NULL",
      {*key, store::Blob{*bytes}, support::sha256Hex(*bytes), now_()});
  if (!put) return std::unexpected(put.error().message);
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
  return changed(before->empty() ? "created" : "updated", *key);
}

// Serves both get and head: without `body` the value is not selected and the answer has no
// "value". A missing or deleted object is no error but a null "object". The cast makes length()
// count bytes: "é" kept as text would count 1, as a blob it counts 2.
StoreResult WorkerData::bucketGet(std::int64_t env, const std::string& name, const support::Json& args,
                                  bool body) {
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  auto rows = (*db)->query(
      body ? "SELECT key, length(CAST(value AS BLOB)), etag, uploaded, value FROM objects "
             "WHERE key = ?1 AND deleted_at IS NULL"
           : "SELECT key, length(CAST(value AS BLOB)), etag, uploaded FROM objects "
             "WHERE key = ?1 AND deleted_at IS NULL",
      {key});
  if (!rows) return std::unexpected(rows.error().message);
  return changed(nullptr, key, rows->empty() ? support::Json(nullptr) : objectJson(rows->front(), body));
}

// Only marks the row, leaving value and etag in place for bucketRestore.
StoreResult WorkerData::bucketDelete(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  // The test for NULL keeps the first deletion time when a key is deleted twice; the second call
  // changes no row and reports a null event.
  auto gone = (*db)->execute("UPDATE objects SET deleted_at = ?2 WHERE key = ?1 AND deleted_at IS NULL",
                             {key, now_()});
  if (!gone) return std::unexpected(gone.error().message);
  return changed(*gone > 0 ? "deleted" : nullptr, key);
}

// Lists live objects in key order, at most 1000, without their values. The answer's "key" is empty
// because it concerns no single object.
StoreResult WorkerData::bucketList(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  // substr compares the prefix literally, so "a_" does not match "ab" as it would with LIKE. An
  // empty prefix compares two empty strings and matches every key.
  auto rows = (*db)->query(
      "SELECT key, length(CAST(value AS BLOB)), etag, uploaded FROM objects WHERE "
      "deleted_at IS NULL AND substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT 1000",
      {textArg(args, "prefix")});
  if (!rows) return std::unexpected(rows.error().message);
  support::Array objects;
  for (const store::Row& r : *rows) objects.push_back(objectJson(r, false));
  support::Object out;
  out["objects"] = std::move(objects);
  return changed(nullptr, "", support::Json(std::move(out)));
}

// Moves an object by copying its row to the new key and deleting the old row, both in one
// transaction so that the object is not left under two keys or none.
StoreResult WorkerData::bucketRename(std::int64_t env, const std::string& name, const support::Json& args) {
  auto from = objectKey(args, "from");
  if (!from) return std::unexpected(from.error());
  auto to = objectKey(args, "to");
  if (!to) return std::unexpected(to.error());
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  // Value, etag and upload time carry over unchanged. An object already at the new key, live or
  // deleted, is overwritten. The WHERE clause also lets SQLite's parser tell ON CONFLICT from a
  // join's ON.
  auto moved = (*db)->execute(
      "INSERT INTO objects (key, value, etag, uploaded) SELECT ?2, value, etag, uploaded "
      "FROM objects WHERE key = ?1 AND deleted_at IS NULL ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value, etag = excluded.etag, uploaded = excluded.uploaded, "
      "deleted_at = NULL",
      {*from, *to});
  if (!moved) return std::unexpected(moved.error().message);
  // No row was copied, so the source is absent or deleted. An overwritten target counts as a
  // changed row and does not end up here.
  if (*moved == 0) return std::unexpected(fmt::format("There is no object {}.", *from));
  // Renamed to itself, the object is where it was.
  if (*from != *to)
    if (auto gone = (*db)->execute("DELETE FROM objects WHERE key = ?1", {*from}); !gone)
      return std::unexpected(gone.error().message);
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
  auto out = changed("renamed", *to);
  // Added so that the receiver learns both names; "key" holds the new one.
  out.asObject()["old_key"] = *from;
  return out;
}

// Undoes bucketDelete by clearing the mark; bytes, etag and upload time are those from before the
// deletion.
StoreResult WorkerData::bucketRestore(std::int64_t env, const std::string& name, const support::Json& args) {
  auto db = openTable(folder_, path(env, "bucket", name), kBucketSchema);
  if (!db) return std::unexpected(db.error());
  std::string key = textArg(args, "key");
  auto back = (*db)->execute(
      "UPDATE objects SET deleted_at = NULL WHERE key = ?1 AND deleted_at IS NOT NULL", {key});
  if (!back) return std::unexpected(back.error().message);
  // A live object gives this error as well as an unknown key, since neither has a row with
  // deleted_at set.
  if (*back == 0) return std::unexpected(fmt::format("There is no deleted object {}.", key));
  return changed("restored", key);
}

}  // namespace local::runtime
