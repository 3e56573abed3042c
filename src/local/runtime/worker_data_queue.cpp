// Queues: messages in order of sending, hidden while delivered, counted by attempts.
#include "local/crypto/credentials.h"
#include "local/runtime/worker_data.h"
#include "local/runtime/worker_files.h"

namespace local::runtime {
namespace {

// SQLite assigns seq on insert, above the highest one present, which gives the order of sending.
// visible_at alone tells whether a message is waiting or in flight: it is waiting once that time
// has come.
constexpr const char* kQueueSchema =
    "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, "
    "body TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, visible_at INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL)";

// Measured on the JSON text as sent, in bytes.
constexpr std::size_t kMaxMessageBytes = 128 * 1024;

}  // namespace

// Appends a group of messages as a whole. Each body is checked before the first insert, and the
// inserts share one transaction, so a bad body or a failed insert does not leave part of the group
// queued.
StoreResult WorkerData::queueSend(std::int64_t env, const std::string& name, const support::Json& bodies) {
  if (!bodies.isArray() || bodies.asArray().empty() || bodies.asArray().size() > 100)
    return std::unexpected("Send 1 to 100 messages at a time.");
  for (const auto& b : bodies.asArray())
    if (!b.isString() || b.asString().size() > kMaxMessageBytes)
      return std::unexpected("A message must be at most 128 KiB as JSON.");
  auto db = openWorkerStore(folder_, path(env, "queue", name), kQueueSchema);
  if (!db) return std::unexpected(db.error());
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  std::int64_t now = nowMs();
  for (const auto& b : bodies.asArray()) {
    // 16 random bytes make an id of 32 hex digits, by which queueSettle later finds the message.
    auto id = crypto::randomBytes(16);
    if (!id) return std::unexpected("no randomness for a message id");
    // Creation and visibility both get `now`, so a message can be delivered at once; attempts
    // starts at its default of 0.
    auto put = (*db)->execute(
        "INSERT INTO messages (id, body, visible_at, created_at) VALUES (?1, ?2, ?3, ?3)",
        {crypto::hexEncode(*id), b.asString(), now});
    if (!put) return std::unexpected(put.error().message);
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
  return support::Json(nullptr);
}

// Claims messages by moving their visible_at into the future. A claim needs no clean-up: if the
// message is not settled within `hideMs`, its time comes and it is taken again. The write
// transaction spans counting and claiming, so two callers cannot claim the same message.
StoreResult WorkerData::queueTake(std::int64_t env, const std::string& name, std::int64_t batch,
                                  std::int64_t maxWaitMs, std::int64_t hideMs) {
  auto db = openWorkerStore(folder_, path(env, "queue", name), kQueueSchema);
  if (!db) return std::unexpected(db.error());
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  std::int64_t now = nowMs();
  // An aggregate without GROUP BY returns one row even for an empty table, so front() is valid.
  // min() is null in that case, which is why the count is tested before it is used.
  auto waiting = (*db)->query(
      "SELECT count(*), min(visible_at) FROM messages WHERE visible_at <= ?1", {now});
  if (!waiting) return std::unexpected(waiting.error().message);
  std::int64_t count = waiting->front().integer(0);
  if (count == 0) return support::Json(support::Array{});
  // With batch 10 and maxWaitMs 5000, three messages are held back at 4999 ms and go at 5000; ten
  // would go at once. The wait runs from visible_at, not from sending, so a retried message, set
  // to 0, does not wait again.
  if (count < batch && now - waiting->front().integer(1) < maxWaitMs) return support::Json(support::Array{});
  // The inner query picks the lowest seq values among visible messages. RETURNING gives the values
  // after the update, so the first delivery reports attempts as 1.
  auto taken = (*db)->query(
      "UPDATE messages SET visible_at = ?1, attempts = attempts + 1 WHERE seq IN "
      "(SELECT seq FROM messages WHERE visible_at <= ?2 ORDER BY seq LIMIT ?3) "
      "RETURNING id, body, attempts, created_at",
      {now + hideMs, now, batch});
  if (!taken) return std::unexpected(taken.error().message);
  // The claim is committed before the messages are handed out; otherwise a failed commit could
  // leave delivered messages still visible to the next caller.
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
  support::Array messages;
  for (const store::Row& r : *taken) {
    support::Object m;
    m["id"] = r.text(0);
    m["body"] = r.text(1);
    m["attempts"] = r.integer(2);
    m["timestamp"] = r.integer(3);
    messages.emplace_back(std::move(m));
  }
  return support::Json(std::move(messages));
}

// Ends a delivery: acknowledged messages are deleted, retried ones dropped or made visible.
// Acknowledgements go first, so an id in both lists is already gone when its retry runs, and it is
// not reported as dropped.
StoreResult WorkerData::queueSettle(std::int64_t env, const std::string& name, const support::Json& acks,
                                    const support::Json& retries, std::int64_t maxAttempts) {
  auto db = openWorkerStore(folder_, path(env, "queue", name), kQueueSchema);
  if (!db) return std::unexpected(db.error());
  // A list that is not an array counts as empty, and entries that are not strings are passed over.
  auto ids = [](const support::Json& list) {
    std::vector<std::string> out;
    if (list.isArray())
      for (const auto& id : list.asArray())
        if (id.isString()) out.push_back(id.asString());
    return out;
  };
  support::Array dropped;
  for (const std::string& id : ids(acks))
    if (auto gone = (*db)->execute("DELETE FROM messages WHERE id = ?1", {id}); !gone)
      return std::unexpected(gone.error().message);
  for (const std::string& id : ids(retries)) {
    // Test and removal are one statement, and the row count tells which happened. With maxAttempts
    // 5, a retry after the fourth delivery goes back, and one after the fifth is dropped.
    auto gone = (*db)->execute("DELETE FROM messages WHERE id = ?1 AND attempts >= ?2", {id, maxAttempts});
    if (!gone) return std::unexpected(gone.error().message);
    if (*gone > 0) {
      dropped.emplace_back(id);
      continue;
    }
    // Zero lies before any current time, so the message is visible at once. It keeps its seq, and
    // thus its place ahead of later messages, and its attempts count. An unknown id changes
    // nothing.
    if (auto back = (*db)->execute("UPDATE messages SET visible_at = 0 WHERE id = ?1", {id}); !back)
      return std::unexpected(back.error().message);
  }
  return support::Json(std::move(dropped));
}

}  // namespace local::runtime
