// The queue half of WorkerData: messages wait in order, are hidden while a consumer has them,
// and come back until they are acknowledged or have used up their attempts.
#include "local/crypto/credentials.h"
#include "local/runtime/worker_data.h"
#include "local/runtime/worker_files.h"

namespace local::runtime {
namespace {

// Measured on the body's JSON text in bytes, not characters, and inclusive: 131072 bytes pass,
// 131073 are refused.
constexpr std::size_t kMaxMessageBytes = 128 * 1024;
// `seq` is SQLite's row id, given on insert, and sets the order of delivery. `visible_at` alone
// tells a waiting message from a hidden one: it can be taken once that time is no later than now.
constexpr const char* kMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, body "
    "TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, visible_at INTEGER NOT NULL, created_at "
    "INTEGER NOT NULL)";

}  // namespace

// Sends the whole list or none of it: the commit comes after the last insert, so a bad body at any
// place returns before anything is committed.
StoreResult WorkerData::queueSend(std::int64_t env, const std::string& name, const support::Json& bodies) {
  if (!bodies.isArray() || bodies.asArray().empty() || bodies.asArray().size() > 100)
    return std::unexpected("Send 1 to 100 messages at a time.");
  auto db = openTable(folder_, path(env, "queue", name), kMessagesTable);
  if (!db) return std::unexpected(db.error());
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  // One reading of the clock serves the whole list and fills both `visible_at` and `created_at`,
  // so the messages can be taken at once.
  std::int64_t now = now_();
  for (const auto& b : bodies.asArray()) {
    if (!b.isString() || b.asString().size() > kMaxMessageBytes)
      return std::unexpected("A message must be at most 128 KiB as JSON.");
    auto random = crypto::randomBytes(16);
    if (!random) return std::unexpected("no randomness for a message id");
    std::string id = crypto::hexEncode(*random);
    auto sent = (*db)->execute(
        "INSERT INTO messages (id, body, visible_at, created_at) VALUES (?1, ?2, ?3, ?3)",
        {id, b.asString(), now});
    if (!sent) return std::unexpected(sent.error().message);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
  return support::Json(nullptr);
}

std::expected<std::vector<QueueMessage>, std::string> WorkerData::queueTake(
    std::int64_t env, const std::string& name, std::int64_t batch, std::int64_t maxWaitMs,
    std::int64_t hideMs) {
  auto db = openTable(folder_, path(env, "queue", name), kMessagesTable);
  if (!db) return std::unexpected(db.error());
  // The count below and the update that acts on it share one write transaction, so two consumers
  // cannot take the same messages.
  auto tx = store::Transaction::begin(**db, store::Transaction::Mode::Write);
  if (!tx) return std::unexpected(tx.error().message);
  std::int64_t now = now_();
  auto waiting = (*db)->query(
      "SELECT count(*), min(visible_at) FROM messages WHERE visible_at <= ?1", {now});
  if (!waiting) return std::unexpected(waiting.error().message);
  std::int64_t count = waiting->empty() ? 0 : waiting->front().integer(0);
  // With no rows counted, `min(visible_at)` is NULL, so this must return before the next line
  // reads it.
  if (count == 0) return std::vector<QueueMessage>{};
  // A short batch waits until its oldest message has been visible for `maxWaitMs`. With batch 10,
  // a wait of 5000 and three messages visible since 1000, a call at 4000 gets nothing and one at
  // 6000 gets all three.
  if (count < batch && now - waiting->front().integer(1) < maxWaitMs) return std::vector<QueueMessage>{};
  // The attempt is counted on taking, so a consumer that dies without settling has still used one.
  // RETURNING gives the new values: a first delivery reports 1.
  auto taken = (*db)->query(
      "UPDATE messages SET visible_at = ?1, attempts = attempts + 1 WHERE seq IN "
      "(SELECT seq FROM messages WHERE visible_at <= ?2 ORDER BY seq LIMIT ?3) "
      "RETURNING id, body, attempts, created_at",
      {now + hideMs, now, batch});
  if (!taken) return std::unexpected(taken.error().message);
  // Messages are handed out only once their hiding is committed.
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
  std::vector<QueueMessage> out;
  for (const store::Row& r : *taken) out.push_back({r.text(0), r.text(1), r.integer(2), r.integer(3)});
  return out;
}

// Returns the ids of the retried messages that were dropped for good. An id that matches no row
// changes nothing and is not an error.
std::expected<std::vector<std::string>, std::string> WorkerData::queueSettle(
    std::int64_t env, const std::string& name, const std::vector<std::string>& acks,
    const std::vector<std::string>& retries, std::int64_t maxAttempts) {
  auto db = openTable(folder_, path(env, "queue", name), kMessagesTable);
  if (!db) return std::unexpected(db.error());
  std::vector<std::string> dropped;
  for (const auto& id : acks)
    if (auto r = (*db)->execute("DELETE FROM messages WHERE id = ?1", {id}); !r)
      return std::unexpected(r.error().message);
  for (const auto& id : retries) {
    // With `maxAttempts` 3, a message taken for the third time is deleted here, while one with 2
    // attempts matches no row and goes on to the update.
    auto gone = (*db)->execute("DELETE FROM messages WHERE id = ?1 AND attempts >= ?2", {id, maxAttempts});
    if (!gone) return std::unexpected(gone.error().message);
    if (*gone > 0) {
      dropped.push_back(id);
      continue;
    }
    // Zero makes the message visible now and also the oldest by far, so the next `queueTake` need
    // not wait for a full batch. It keeps its `seq`, and so its place before later messages.
    if (auto r = (*db)->execute("UPDATE messages SET visible_at = 0 WHERE id = ?1", {id}); !r)
      return std::unexpected(r.error().message);
  }
  return dropped;
}

}  // namespace local::runtime
