// The data behind kv, database, queue and bucket bindings: one SQLite file per resource of an
// environment, under DATA/runtime/data, each opened through store::Db for the one call that
// uses it. Operations take and give JSON as the binding channel carries it, values in the shapes
// of wire_values.h (bytes as {"base64": ...}); the runtime's own queue delivery gets typed
// records. A worker's own SQL runs under SqlGuard (sql_guard.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "support/json.h"

namespace local::runtime {

// A failed operation, with a message the worker may see.
using StoreResult = std::expected<support::Json, std::string>;
// A database call, whose answer is appended to a JSON text as it is made (or a message).
using DbOutcome = std::expected<void, std::string>;

// A queue message handed to a consumer.
struct QueueMessage {
  std::string id;
  std::string body;  // JSON text
  std::int64_t attempts = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds when it was sent
};

class WorkerData {
 public:
  // Unix milliseconds; tests set the time themselves.
  using Clock = std::function<std::int64_t()>;
  explicit WorkerData(std::string folder, Clock now = {});

  // The largest kv or bucket value, in bytes.
  static constexpr std::size_t kMaxValueBytes = 25 * 1024 * 1024;

  // kv: {key} -> value (bytes) or null; {key, value, expiration_ttl, expiration}; {key};
  // {prefix, cursor, limit} -> {keys: [{name, expiration}], list_complete, cursor}; with
  // `withValues` (the console's view, never a worker's) each key carries its "value" too.
  StoreResult kvGet(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvPut(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvDelete(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult kvList(std::int64_t env, const std::string& name, const support::Json& args,
                     bool withValues = false);

  // database: {sql, params} -> {results, success, meta}, appended to `out` as JSON text while
  // the rows are read, so that a result is never held twice; `write` false refuses any change.
  // The statements of one call share `budget` (SqlGuard: past it they are stopped) and its limits
  // on values and results. On failure `out` holds a part of an answer, to be dropped.
  DbOutcome dbAll(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                  std::chrono::milliseconds budget, std::string& out);
  DbOutcome dbRun(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                  std::chrono::milliseconds budget, std::string& out);
  DbOutcome dbExec(std::int64_t env, const std::string& name, bool write, const support::Json& args,
                   std::chrono::milliseconds budget, std::string& out);

  // queue: appends messages (each body is JSON text); fails when a body is too large.
  StoreResult queueSend(std::int64_t env, const std::string& name, const support::Json& bodies);
  // Takes up to `batch` visible messages once `batch` are waiting or the oldest has waited
  // `maxWaitMs`; they stay invisible for `hideMs` and count one more attempt. None when there is
  // nothing to deliver yet.
  std::expected<std::vector<QueueMessage>, std::string> queueTake(std::int64_t env, const std::string& name,
                                                                  std::int64_t batch, std::int64_t maxWaitMs,
                                                                  std::int64_t hideMs);
  // Acknowledged messages go; retried ones come back at once unless they used up `maxAttempts`
  // (then they go too, and are counted). Returns the ids dropped that way.
  std::expected<std::vector<std::string>, std::string> queueSettle(
      std::int64_t env, const std::string& name, const std::vector<std::string>& acks,
      const std::vector<std::string>& retries, std::int64_t maxAttempts);
  // What a queue holds: {waiting, in_flight, dropped (ever), messages: the oldest `limit` as
  // {id, state ("waiting" or "in_flight"), attempts, created_at (Unix ms), body}}.
  StoreResult queueState(std::int64_t env, const std::string& name, std::int64_t limit);

  // bucket: objects by key with their bytes, size, etag (SHA-256 of the bytes) and time. A
  // deleted object is kept aside so that a versioned bucket can restore it. Each call reports
  // what changed in "event" ("created", "updated", "deleted", "renamed", "restored" or null) and
  // "key"; get and head give the object as {key, size, etag, uploaded}, get with its "value".
  StoreResult bucketPut(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult bucketGet(std::int64_t env, const std::string& name, const support::Json& args, bool body);
  StoreResult bucketDelete(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult bucketList(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult bucketRename(std::int64_t env, const std::string& name, const support::Json& args);
  StoreResult bucketRestore(std::int64_t env, const std::string& name, const support::Json& args);

  // "DATA/runtime/data/ENV/KIND-NAME.sqlite"
  std::string path(std::int64_t env, const std::string& kind, const std::string& name) const;

 private:
  // The bytes of args.value, at most kMaxValueBytes.
  static std::expected<std::string, std::string> value(const support::Json& args);

  std::string folder_;
  Clock now_;
};

}  // namespace local::runtime
