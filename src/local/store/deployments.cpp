/*
 * Keeps deployments in SQLite and moves them through their life: a row is inserted as queued,
 * claimed as running, then finished with the status its caller gives. Worker code lives apart in
 * blobs keyed by digest, and a deployment refers to it through one row per worker. Reads of whole
 * deployments share one SELECT and one row mapper, so their column order must agree. The functions
 * hold no state of their own and open no transaction: each works on the `Db` it is handed, so a
 * caller that needs several statements to take effect together must hold a transaction around
 * them.
 */
#include "local/store/deployments.h"

#include "local/store/unix_time.h"

namespace local::store {
namespace {

// The position of each column here is the index deploymentFrom reads, so a new column goes at the
// end or both change together. The trailing blank lets a WHERE clause be appended directly. The
// inner join supplies the slug and also means a deployment without its stack row is not returned.
constexpr const char* kColumns =
    "SELECT d.id, d.stack_id, s.slug, d.environment, d.status, d.manifest, d.normalized, "
    "d.manifest_hash, d.commit_sha, d.ref, d.repo_url, d.rollback_of, d.error, d.created_at, "
    "d.started_at, d.finished_at, d.token_id FROM deployments d JOIN stacks s ON s.id = d.stack_id ";

// Reads by position in kColumns: 0 is d.id, 2 the joined slug, 16 d.token_id. Columns that may be
// NULL go through optText or optInteger, because text() would turn NULL into an empty string and
// lose the difference.
DeploymentRow deploymentFrom(const Row& r) {
  DeploymentRow d;
  d.id = r.integer(0);
  d.stackId = r.integer(1);
  d.stackSlug = r.text(2);
  d.environment = r.text(3);
  d.status = r.text(4);
  d.manifest = r.text(5);
  d.normalized = r.text(6);
  d.manifestHash = r.text(7);
  d.commitSha = r.text(8);
  d.ref = r.text(9);
  d.repoUrl = r.optText(10);
  d.rollbackOf = r.optInteger(11);
  d.error = r.optText(12);
  d.createdAt = r.integer(13);
  d.startedAt = r.optInteger(14);
  d.finishedAt = r.optInteger(15);
  d.tokenId = r.optInteger(16);
  return d;
}

support::Json optTime(const std::optional<std::int64_t>& t) {
  return t ? support::Json(formatTime(*t)) : support::Json(nullptr);
}

}  // namespace

// The digest is taken as given and not computed here, so the caller must derive it from `content`.
// A digest that is already stored counts as success and keeps its first content and creation time.
// Wrapping the content in Blob binds it as bytes rather than as TEXT.
Expected<void> storeBlob(Db& db, std::string_view digest, std::string_view content) {
  auto r = checked(db.execute(
      "INSERT INTO blobs (digest, content, created_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (digest) DO NOTHING",
      {digest, Blob{content}, nowUnix()}));
  if (!r) return std::unexpected(r.error());
  return {};
}

// An empty stored blob comes back as an empty string, which differs from the empty optional of an
// unknown digest.
Expected<std::optional<std::string>> findBlob(Db& db, std::string_view digest) {
  return firstRow(db.query("SELECT content FROM blobs WHERE digest = ?1", {digest}),
                  [](const Row& r) { return r.text(0); });
}

// Writes up to four kinds of change in order: release of the old key, the deployment, its workers,
// its first event. It returns at the first error without undoing earlier steps, so the caller's
// transaction is what makes them one unit.
Expected<DeploymentRow> insertDeployment(Db& db, const NewDeployment& d) {
  // These parameters view strings inside `d` without copying them, which is enough because SQLite
  // copies texts when they are bound.
  Param repo = d.repoUrl ? Param(std::string_view(*d.repoUrl)) : Param(nullptr);
  Param key = d.idempotencyKey ? Param(std::string_view(*d.idempotencyKey)) : Param(nullptr);
  Param rollback = d.rollbackOf ? Param(*d.rollbackOf) : Param(nullptr);
  // A key names the newest deployment made with it: the older one gives it up, which keeps the
  // table's UNIQUE (stack_id, idempotency_key). The API queues a deployment with a used key only
  // once the older one no longer answers for it, so nothing asks that one for its key again.
  if (d.idempotencyKey) {
    // Has to run before the INSERT, which would otherwise break the UNIQUE constraint while the
    // older row still holds the key. When no row holds it, the update changes nothing and that is
    // fine.
    auto moved = checked(db.execute(
        "UPDATE deployments SET idempotency_key = NULL WHERE stack_id = ?1 AND idempotency_key = ?2",
        {d.stackId, key}));
    if (!moved) return std::unexpected(moved.error());
  }
  // A token id of 0 stands for no token and is stored as NULL, so it reads back as an empty
  // optional.
  auto id = checked(db.insert(
      "INSERT INTO deployments (stack_id, environment, status, manifest, normalized, manifest_hash, "
      "commit_sha, ref, repo_url, idempotency_key, rollback_of, error, created_at, token_id) "
      "VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, ?11, ?12)",
      {d.stackId, d.environment, d.manifest, d.normalized, d.manifestHash, d.commitSha, d.ref, repo,
       key, rollback, nowUnix(), d.tokenId ? Param(d.tokenId) : Param(nullptr)}));
  if (!id) return std::unexpected(id.error());
  // The worker rows need the new deployment id, so they can only follow its INSERT.
  for (const auto& [worker, digest] : d.workers) {
    auto w = checked(db.execute(
        "INSERT INTO deployment_workers (deployment_id, worker, digest) VALUES (?1, ?2, ?3)",
        {*id, worker, digest}));
    if (!w) return std::unexpected(w.error());
  }
  if (auto e = appendEvent(db, *id, "info", d.firstEvent); !e) return std::unexpected(e.error());
  // Reading the row back fills in what `d` lacks, such as the slug from the join and the stored
  // creation time. The double dereference below relies on the row being found, which requires its
  // stack to exist.
  auto row = findDeploymentById(db, *id);
  if (!row) return std::unexpected(row.error());
  return std::move(**row);
}

// Matching the stack as well as the id means an id belonging to another stack yields nothing.
Expected<std::optional<DeploymentRow>> findDeployment(Db& db, std::int64_t stackId, std::int64_t id) {
  return firstRow(
      db.query(std::string(kColumns) + "WHERE d.stack_id = ?1 AND d.id = ?2", {stackId, id}),
      deploymentFrom);
}

Expected<std::optional<DeploymentRow>> findDeploymentById(Db& db, std::int64_t id) {
  return firstRow(db.query(std::string(kColumns) + "WHERE d.id = ?1", {id}), deploymentFrom);
}

Expected<std::optional<DeploymentRow>> findDeploymentByKey(Db& db, std::int64_t stackId,
                                                           std::string_view key) {
  return firstRow(db.query(std::string(kColumns) +
                               "WHERE d.stack_id = ?1 AND d.idempotency_key = ?2",
                           {stackId, key}),
                  deploymentFrom);
}

Expected<std::vector<DeploymentRow>> listDeployments(Db& db, std::int64_t stackId,
                                                     std::string_view environment, std::int64_t limit) {
  // The two queries number their parameters differently: the limit is ?3 with an environment and
  // ?2 without. SQLite treats a negative LIMIT as no limit.
  auto rows = !environment.empty()
                  ? db.query(std::string(kColumns) +
                                 "WHERE d.stack_id = ?1 AND d.environment = ?2 "
                                 "ORDER BY d.id DESC LIMIT ?3",
                             {stackId, environment, limit})
                  : db.query(std::string(kColumns) +
                                 "WHERE d.stack_id = ?1 ORDER BY d.id DESC LIMIT ?2",
                             {stackId, limit});
  return allRows(std::move(rows), deploymentFrom);
}

// Newest means highest id, not latest finish. If 7 succeeded and 8 failed, the answer is 7.
Expected<std::optional<DeploymentRow>> currentDeployment(Db& db, std::int64_t stackId,
                                                         std::string_view environment) {
  return firstRow(db.query(std::string(kColumns) +
                               "WHERE d.stack_id = ?1 AND d.environment = ?2 AND d.status = 'succeeded' "
                               "ORDER BY d.id DESC LIMIT 1",
                           {stackId, environment}),
                  deploymentFrom);
}

// Several deployments can wait in one environment: with 5 running and 6 queued, this returns 6,
// not the one in progress.
Expected<std::optional<DeploymentRow>> unfinishedDeployment(Db& db, std::int64_t stackId,
                                                            std::string_view environment) {
  return firstRow(db.query(std::string(kColumns) +
                               "WHERE d.stack_id = ?1 AND d.environment = ?2 "
                               "AND d.status IN ('queued', 'running') ORDER BY d.id DESC LIMIT 1",
                           {stackId, environment}),
                  deploymentFrom);
}

// An unknown deployment id gives an empty map, just like a deployment without workers.
Expected<std::map<std::string, std::string>> deploymentWorkers(Db& db, std::int64_t id) {
  auto rows = checked(db.query(
      "SELECT worker, digest FROM deployment_workers WHERE deployment_id = ?1", {id}));
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  for (const Row& r : *rows) out[r.text(0)] = r.text(1);
  return out;
}

Expected<bool> environmentBusy(Db& db, std::int64_t stackId, std::string_view environment) {
  auto rows = checked(db.query(
      "SELECT COUNT(*) FROM deployments WHERE stack_id = ?1 AND environment = ?2 "
      "AND status IN ('queued', 'running')",
      {stackId, environment}));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && rows->front().integer(0) > 0;
}

// MAX without GROUP BY yields one row even when the deployment has no events, so the first number
// is 0 + 1 = 1, and after 1, 2, 3 comes 4. Choosing the number and inserting it in one statement
// keeps another writer from taking the same one in between. It goes through query() because
// RETURNING produces a row.
Expected<std::int64_t> appendEvent(Db& db, std::int64_t deploymentId, std::string_view level,
                                   std::string_view message) {
  auto rows = checked(db.query(
      "INSERT INTO deployment_events (deployment_id, seq, level, message, created_at) "
      "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, ?4 FROM deployment_events "
      "WHERE deployment_id = ?1 RETURNING seq",
      {deploymentId, level, message, nowUnix()}));
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front().integer(0);
}

// `afterSeq` is exclusive, so passing the last number received continues from there, and 0 starts
// at the first event.
Expected<std::vector<EventRow>> listEvents(Db& db, std::int64_t deploymentId, std::int64_t afterSeq,
                                           std::int64_t limit) {
  return allRows(db.query("SELECT seq, level, message, created_at FROM deployment_events "
                          "WHERE deployment_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3",
                          {deploymentId, afterSeq, limit}),
                 [](const Row& r) {
                   return EventRow{r.integer(0), r.text(1), r.text(2), r.integer(3)};
                 });
}

// Keeps one deployment at a time per stack and environment, in id order. Within a stack, if 4 runs
// in one environment, 5 is queued there and 6 is queued in another, then 5 is held back by 4 and 6
// is claimed. Choosing and marking are separate statements, so the caller needs a write
// transaction to keep another connection from choosing the same row between them.
Expected<std::optional<std::int64_t>> claimNextDeployment(Db& db) {
  auto rows = checked(db.query(
      "SELECT d.id FROM deployments d WHERE d.status = 'queued' "
      "AND NOT EXISTS (SELECT 1 FROM deployments o WHERE o.stack_id = d.stack_id "
      "  AND o.environment = d.environment "
      "  AND (o.status = 'running' OR (o.status = 'queued' AND o.id < d.id))) "
      "ORDER BY d.id LIMIT 1"));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::int64_t>{};
  std::int64_t id = rows->front().integer(0);
  // The status condition keeps a row that is no longer queued from being set running again with a
  // new start time.
  auto r = checked(db.execute(
      "UPDATE deployments SET status = 'running', started_at = ?2 WHERE id = ?1 AND status = 'queued'",
      {id, nowUnix()}));
  if (!r) return std::unexpected(r.error());
  return std::optional<std::int64_t>{id};
}

// Stores whatever status it is given, without checking the current one; leaving 'running' is what
// lets claimNextDeployment pick the environment's next in line. No error writes NULL, replacing
// any earlier text, and an unknown id changes nothing yet still succeeds.
Expected<void> finishDeployment(Db& db, std::int64_t id, std::string_view status,
                                const std::optional<std::string>& error) {
  Param err = error ? Param(std::string_view(*error)) : Param(nullptr);
  auto r = checked(db.execute(
      "UPDATE deployments SET status = ?2, error = ?3, finished_at = ?4 WHERE id = ?1",
      {id, status, err, nowUnix()}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<std::vector<std::int64_t>> runningDeployments(Db& db) {
  return allRows(db.query("SELECT id FROM deployments WHERE status = 'running' ORDER BY id"),
                 [](const Row& r) { return r.integer(0); });
}

// Absent optionals become JSON null, so every key is present in each object. The manifest texts,
// the numeric stack id and the token id are left out, and `stack` carries the slug.
support::Object deploymentJson(const DeploymentRow& d) {
  support::Object o;
  o["id"] = d.id;
  o["stack"] = d.stackSlug;
  o["environment"] = d.environment;
  o["status"] = d.status;
  o["commit_sha"] = d.commitSha;
  o["ref"] = d.ref;
  o["repo_url"] = d.repoUrl ? support::Json(*d.repoUrl) : support::Json(nullptr);
  o["manifest_hash"] = d.manifestHash;
  o["rollback_of"] = d.rollbackOf ? support::Json(*d.rollbackOf) : support::Json(nullptr);
  o["error"] = d.error ? support::Json(*d.error) : support::Json(nullptr);
  o["created_at"] = formatTime(d.createdAt);
  o["started_at"] = optTime(d.startedAt);
  o["finished_at"] = optTime(d.finishedAt);
  return o;
}

support::Object eventJson(const EventRow& e) {
  support::Object o;
  o["seq"] = e.seq;
  o["level"] = e.level;
  o["message"] = e.message;
  o["created_at"] = formatTime(e.createdAt);
  return o;
}

}  // namespace local::store
