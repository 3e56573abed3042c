/*
 * Keeps the per-environment rows of the store: the resources that run, the secrets as last set,
 * and the copy of those secrets that was deployed. Setting or removing a secret touches only the
 * `secrets` table; `deploySecrets` is the step that carries the current values over to
 * `deployed_secrets`. Each write is a single statement except that one, and none of them opens a
 * transaction, so a caller that needs several to hold together must supply it. Database errors
 * pass through `checked` or `allRows` and come out as service errors.
 */
#include "local/store/environments.h"

#include "local/store/unix_time.h"

namespace local::store {

// Names are unique within an environment by the table's primary key, so no row overwrites another
// in the map. An environment without resources gives an empty map, not an error.
Expected<std::map<std::string, RunningResource>> runningResources(Db& db, std::int64_t environmentId) {
  auto rows = checked(db.query(
      "SELECT name, kind, config, code_digest FROM resources WHERE environment_id = ?1",
      {environmentId}));
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, RunningResource> out;
  for (const Row& r : *rows) out[r.text(0)] = RunningResource{r.text(1), r.text(2), r.optText(3)};
  return out;
}

Expected<void> putResource(Db& db, std::int64_t environmentId, std::int64_t deploymentId,
                           std::string_view name, const RunningResource& r) {
  // A missing digest must be bound as NULL: `code_digest` references `blobs`, and any text there
  // has to match a stored blob.
  Param digest = r.codeDigest ? Param(std::string_view(*r.codeDigest)) : Param(nullptr);
  // The upsert replaces every column outside the key, so a resource that changes kind or loses its
  // code keeps nothing from its former row.
  auto done = checked(db.execute(
      "INSERT INTO resources (environment_id, name, kind, config, code_digest, deployment_id, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (environment_id, name) DO UPDATE SET kind = excluded.kind, "
      "config = excluded.config, code_digest = excluded.code_digest, "
      "deployment_id = excluded.deployment_id, updated_at = excluded.updated_at",
      {environmentId, name, r.kind, r.config, digest, deploymentId, nowUnix()}));
  if (!done) return std::unexpected(done.error());
  return {};
}

Expected<bool> removeResource(Db& db, std::int64_t environmentId, std::string_view name) {
  auto r = checked(db.execute("DELETE FROM resources WHERE environment_id = ?1 AND name = ?2",
                              {environmentId, name}));
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

// Resources, secrets and deployed secrets go with the row through ON DELETE CASCADE, which SQLite
// applies only while foreign keys are enabled on the connection. Deployments hold the
// environment's name instead of its id, so they stay. An unknown id deletes nothing and still
// succeeds.
Expected<void> removeEnvironment(Db& db, std::int64_t environmentId) {
  auto r = checked(db.execute("DELETE FROM environments WHERE id = ?1", {environmentId}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> setEnvironmentBranch(Db& db, std::int64_t environmentId, std::string_view branch) {
  auto r = checked(db.execute("UPDATE environments SET branch = ?2 WHERE id = ?1",
                              {environmentId, branch}));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<std::vector<SecretRow>> listSecrets(Db& db, std::int64_t environmentId) {
  return allRows(
      db.query("SELECT name, created_at, updated_at FROM secrets WHERE environment_id = ?1 "
               "ORDER BY name",
               {environmentId}),
      [](const Row& r) { return SecretRow{r.text(0), r.integer(1), r.integer(2)}; });
}

Expected<std::set<std::string>> secretNames(Db& db, std::int64_t environmentId) {
  auto list = listSecrets(db, environmentId);
  if (!list) return std::unexpected(list.error());
  std::set<std::string> out;
  for (const auto& s : *list) out.insert(s.name);
  return out;
}

Expected<SecretRow> putSecret(Db& db, std::int64_t environmentId, std::string_view name,
                              std::string_view salt, std::string_view digest,
                              std::string_view sealed) {
  // On a conflict `created_at` is left out of the update, so it keeps the first time: a secret set
  // at 100 and again at 250 returns created 100 and updated 250. RETURNING gives one row for the
  // insert and the update alike, which is why `front()` needs no check for an empty result.
  auto rows = checked(db.query(
      "INSERT INTO secrets (environment_id, name, salt, digest, created_at, updated_at, sealed) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6) "
      "ON CONFLICT (environment_id, name) DO UPDATE SET salt = excluded.salt, "
      "digest = excluded.digest, updated_at = excluded.updated_at, sealed = excluded.sealed "
      "RETURNING name, created_at, updated_at",
      {environmentId, name, Blob{salt}, digest, nowUnix(), Blob{sealed}}));
  if (!rows) return std::unexpected(rows.error());
  const Row& r = rows->front();
  return SecretRow{r.text(0), r.integer(1), r.integer(2)};
}

Expected<bool> removeSecret(Db& db, std::int64_t environmentId, std::string_view name) {
  auto r = checked(db.execute("DELETE FROM secrets WHERE environment_id = ?1 AND name = ?2",
                              {environmentId, name}));
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Expected<void> deploySecrets(Db& db, std::int64_t environmentId) {
  // Clearing first drops names that have since been removed from `secrets`, and keeps the copy
  // below from colliding with the primary key.
  auto cleared = checked(db.execute("DELETE FROM deployed_secrets WHERE environment_id = ?1", {environmentId}));
  if (!cleared) return std::unexpected(cleared.error());
  // Secrets without a sealed value are passed over, since `deployed_secrets.sealed` is NOT NULL
  // and one such row would fail the whole copy.
  auto copied = checked(db.execute(
      "INSERT INTO deployed_secrets (environment_id, name, sealed) SELECT environment_id, name, "
      "sealed FROM secrets WHERE environment_id = ?1 AND sealed IS NOT NULL",
      {environmentId}));
  if (!copied) return std::unexpected(copied.error());
  return {};
}

support::Object secretJson(const SecretRow& s) {
  support::Object o;
  o["name"] = s.name;
  o["created_at"] = formatTime(s.createdAt);
  o["updated_at"] = formatTime(s.updatedAt);
  return o;
}

}  // namespace local::store
