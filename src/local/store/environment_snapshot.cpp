/*
 * Copies an environment's resource rows, deployed secrets and branch into memory, and later writes
 * that copy back over whatever the tables hold. Both functions stop at the first store error and
 * return it. Neither opens a transaction, so whether the several statements take effect as one is
 * up to the caller. The `secrets` table is left alone: only `deployed_secrets` is read and
 * replaced.
 */
#include "local/store/environment_snapshot.h"

namespace local::store {

Expected<EnvironmentSnapshot> snapshotEnvironment(Db& db, std::int64_t environmentId) {
  EnvironmentSnapshot s;
  s.environmentId = environmentId;
  auto resources = allRows(
      db.query("SELECT name, kind, config, code_digest, deployment_id, updated_at FROM resources "
               "WHERE environment_id = ?1 ORDER BY name",
               {environmentId}),
      [](const Row& r) {
        // Columns are read by position, so this order must match the SELECT list.
        return EnvironmentSnapshot::Resource{r.text(0), r.text(1), r.text(2), r.optText(3), r.integer(4),
                                             r.integer(5)};
      });
  if (!resources) return std::unexpected(resources.error());
  s.resources = std::move(*resources);
  auto secrets = allRows(
      db.query("SELECT name, sealed FROM deployed_secrets WHERE environment_id = ?1 ORDER BY name",
               {environmentId}),
      [](const Row& r) { return EnvironmentSnapshot::DeployedSecret{r.text(0), r.text(1)}; });
  if (!secrets) return std::unexpected(secrets.error());
  s.secrets = std::move(*secrets);
  auto branch = checked(db.query("SELECT branch FROM environments WHERE id = ?1", {environmentId}));
  if (!branch) return std::unexpected(branch.error());
  // A missing environment row is no error: the branch stays empty, just as for a NULL one.
  if (!branch->empty()) s.branch = branch->front().optText(0);
  return s;
}

Expected<void> restoreEnvironment(Db& db, const EnvironmentSnapshot& s) {
  const std::int64_t env = s.environmentId;
  // Deleting first drops resources added since the snapshot and keeps the inserts below clear of
  // the (environment_id, name) primary key.
  if (auto r = checked(db.execute("DELETE FROM resources WHERE environment_id = ?1", {env})); !r)
    return std::unexpected(r.error());
  for (const auto& r : s.resources) {
    Param digest = r.codeDigest ? Param(std::string_view(*r.codeDigest)) : Param(nullptr);
    // The old deployment id and update time go back too, not those of the restore.
    auto put = checked(db.execute(
        "INSERT INTO resources (environment_id, name, kind, config, code_digest, deployment_id, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {env, r.name, r.kind, r.config, digest, r.deploymentId, r.updatedAt}));
    if (!put) return std::unexpected(put.error());
  }
  if (auto r = checked(db.execute("DELETE FROM deployed_secrets WHERE environment_id = ?1", {env})); !r)
    return std::unexpected(r.error());
  for (const auto& secret : s.secrets) {
    // `Blob` binds the sealed bytes as a BLOB, matching the column, rather than as text.
    auto put = checked(db.execute(
        "INSERT INTO deployed_secrets (environment_id, name, sealed) VALUES (?1, ?2, ?3)",
        {env, secret.name, Blob{secret.sealed}}));
    if (!put) return std::unexpected(put.error());
  }
  Param branch = s.branch ? Param(std::string_view(*s.branch)) : Param(nullptr);
  if (auto r = checked(db.execute("UPDATE environments SET branch = ?2 WHERE id = ?1", {env, branch})); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace local::store
