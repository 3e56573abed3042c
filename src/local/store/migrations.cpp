#include "local/store/migrations.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace local::store {
namespace {

// Times are Unix seconds (UTC). Deployments keep the environment's name rather than a reference
// to its row, so that destroying an environment leaves its deployment history readable.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE stacks (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  repo_url TEXT,
  default_branch TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE environments (
  id INTEGER PRIMARY KEY,
  stack_id INTEGER NOT NULL REFERENCES stacks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  branch TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (stack_id, name)
);

-- Worker code, stored once per distinct content.
CREATE TABLE blobs (
  digest TEXT PRIMARY KEY,
  content BLOB NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE deployments (
  id INTEGER PRIMARY KEY,
  stack_id INTEGER NOT NULL REFERENCES stacks(id) ON DELETE CASCADE,
  environment TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
  manifest TEXT NOT NULL,
  normalized TEXT NOT NULL,
  manifest_hash TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  ref TEXT NOT NULL,
  repo_url TEXT,
  idempotency_key TEXT,
  rollback_of INTEGER REFERENCES deployments(id),
  error TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  UNIQUE (stack_id, idempotency_key)
);
CREATE INDEX deployments_by_environment ON deployments (stack_id, environment, id);
CREATE INDEX deployments_by_status ON deployments (status, id);

CREATE TABLE deployment_workers (
  deployment_id INTEGER NOT NULL REFERENCES deployments(id) ON DELETE CASCADE,
  worker TEXT NOT NULL,
  digest TEXT NOT NULL REFERENCES blobs(digest),
  PRIMARY KEY (deployment_id, worker)
);

CREATE TABLE deployment_events (
  deployment_id INTEGER NOT NULL REFERENCES deployments(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq > 0),
  level TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (deployment_id, seq)
);

-- What an environment runs now: the configuration each resource was deployed with.
CREATE TABLE resources (
  environment_id INTEGER NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  config TEXT NOT NULL,
  code_digest TEXT REFERENCES blobs(digest),
  deployment_id INTEGER NOT NULL REFERENCES deployments(id),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (environment_id, name)
);

-- Secret values are never stored: only a salted, slow digest, so a value can be recognised but
-- not recovered.
CREATE TABLE secrets (
  environment_id INTEGER NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  salt BLOB NOT NULL,
  digest TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (environment_id, name)
);

-- Tokens are stored as SHA-256 digests only. The personal token has no stack.
CREATE TABLE tokens (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('personal', 'deploy')),
  stack_id INTEGER REFERENCES stacks(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  prefix TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  scopes TEXT NOT NULL,
  environment TEXT,
  expires_at INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL,
  CHECK ((kind = 'personal') = (stack_id IS NULL))
);
)sql";

// Workers read their secrets, so the value is kept too, sealed with the data folder's key (see
// runtime/secret_box.h). Secrets set before this have none and must be set again to reach workers.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE secrets ADD COLUMN sealed BLOB;
)sql";

// A worker gets the values its environment's secrets had when the environment's last deployment
// started, as on the service: setting a secret changes nothing that runs until the next one.
// What runs now keeps the values it was started with.
constexpr const char* kVersion3 = R"sql(
CREATE TABLE deployed_secrets (
  environment_id INTEGER NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY (environment_id, name)
);
INSERT INTO deployed_secrets (environment_id, name, sealed)
  SELECT environment_id, name, sealed FROM secrets WHERE sealed IS NOT NULL;
)sql";

struct Migration {
  int version;
  const char* sql;
};

constexpr Migration kMigrations[] = {{1, kVersion1}, {2, kVersion2}, {3, kVersion3}};

}  // namespace

DbResult<void> migrate(Db& db) {
  for (const Migration& m : kMigrations) {
    auto tx = Transaction::begin(db, Transaction::Mode::Write);
    if (!tx) return std::unexpected(tx.error());
    auto rows = db.query("PRAGMA user_version");
    if (!rows) return std::unexpected(rows.error());
    std::int64_t current = rows->empty() ? 0 : rows->front().integer(0);
    if (current > kSchemaVersion)
      return std::unexpected(DbError{
          SQLITE_ERROR, fmt::format("the data was written by a newer vmr-local (schema version {})",
                                    current)});
    if (current >= m.version) continue;
    if (auto r = db.script(m.sql); !r) return std::unexpected(r.error());
    // PRAGMA takes no parameters; the value is a compile-time constant.
    if (auto r = db.script(fmt::format("PRAGMA user_version = {}", m.version)); !r)
      return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace local::store
