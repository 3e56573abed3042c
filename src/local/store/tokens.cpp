/*
 * Stores tokens in the tokens table and turns its rows into TokenRow values and JSON. The lookups
 * append their own WHERE clause to one shared SELECT and map the result through one function, so
 * the column order is a contract between those two. Creating or revoking a deploy token ends with
 * such a lookup, and the caller gets the row as the database holds it.
 */
#include "local/store/tokens.h"

#include "local/store/unix_time.h"

namespace local::store {
namespace {

// The order here must match the indexes in tokenFrom. LEFT JOIN keeps the personal token, whose
// stack_id is NULL, and COALESCE turns its missing slug into an empty string. The trailing space
// matters because a WHERE clause is appended directly.
constexpr const char* kColumns =
    "SELECT t.id, t.kind, COALESCE(s.slug, ''), t.name, t.prefix, t.scopes, t.environment, "
    "t.expires_at, t.revoked_at, t.created_at FROM tokens t LEFT JOIN stacks s ON s.id = t.stack_id ";

// Empty pieces are dropped, so "" gives no scopes and "a,,b" gives a and b.
std::vector<std::string> splitScopes(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < joined.size()) {
    auto comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    if (comma > start) out.push_back(joined.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Undoes splitScopes as long as no scope is empty or contains a comma.
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += out.empty() ? s : "," + s;
  return out;
}

TokenRow tokenFrom(const Row& r) {
  TokenRow t;
  t.id = r.integer(0);
  t.personal = r.text(1) == "personal";
  t.stackSlug = r.text(2);
  t.name = r.text(3);
  t.prefix = r.text(4);
  t.scopes = splitScopes(r.text(5));
  t.environment = r.optText(6);
  t.expiresAt = r.optInteger(7);
  t.revokedAt = r.optInteger(8);
  t.createdAt = r.integer(9);
  return t;
}

}  // namespace

Expected<std::optional<TokenRow>> findTokenByDigest(Db& db, std::string_view digest) {
  return firstRow(db.query(std::string(kColumns) + "WHERE t.digest = ?1", {digest}), tokenFrom);
}

Expected<std::optional<TokenRow>> findTokenById(Db& db, std::int64_t id) {
  return firstRow(db.query(std::string(kColumns) + "WHERE t.id = ?1", {id}), tokenFrom);
}

Expected<std::optional<TokenRow>> findDeployToken(Db& db, std::int64_t stackId, std::int64_t id) {
  // The stack is part of the condition, so another stack's token looks the same as one that does
  // not exist.
  return firstRow(db.query(std::string(kColumns) +
                               "WHERE t.kind = 'deploy' AND t.stack_id = ?1 AND t.id = ?2",
                           {stackId, id}),
                  tokenFrom);
}

Expected<std::vector<TokenRow>> listDeployTokens(Db& db, std::int64_t stackId) {
  return allRows(db.query(std::string(kColumns) +
                              "WHERE t.kind = 'deploy' AND t.stack_id = ?1 ORDER BY t.id",
                          {stackId}),
                 tokenFrom);
}

Expected<TokenRow> insertDeployToken(Db& db, const NewDeployToken& t) {
  std::int64_t now = nowUnix();
  std::string scopes = joinScopes(t.scopes);
  Param env = t.environment ? Param(std::string_view(*t.environment)) : Param(nullptr);
  Param expires = t.expiresAt ? Param(*t.expiresAt) : Param(nullptr);
  auto id = checked(db.insert(
      "INSERT INTO tokens (kind, stack_id, name, prefix, digest, scopes, environment, expires_at, "
      "revoked_at, created_at) VALUES ('deploy', ?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)",
      {t.stackId, t.name, t.prefix, t.digest, scopes, env, expires, now}));
  if (!id) return std::unexpected(id.error());
  // The id from the insert serves only as the sign of success; the row is found again by its
  // digest, which also brings in the slug from the join.
  auto row = findTokenByDigest(db, t.digest);
  if (!row) return std::unexpected(row.error());
  return std::move(**row);
}

Expected<TokenRow> revokeDeployToken(Db& db, std::int64_t stackId, std::int64_t id) {
  // With revoked_at IS NULL a second call changes nothing: revoked at 100 and again at 200, the
  // token keeps 100. Zero changed rows is therefore no error here, and the lookup below tells an
  // already revoked token from a missing one.
  auto changed = checked(db.execute(
      "UPDATE tokens SET revoked_at = ?3 WHERE kind = 'deploy' AND stack_id = ?1 AND id = ?2 "
      "AND revoked_at IS NULL",
      {stackId, id, nowUnix()}));
  if (!changed) return std::unexpected(changed.error());
  auto row = findDeployToken(db, stackId, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(notFound("No such token."));
  return std::move(**row);
}

// Counts rows whatever their revoked_at, so a revoked personal token still counts.
DbResult<bool> hasPersonalToken(Db& db) {
  auto rows = db.query("SELECT COUNT(*) FROM tokens WHERE kind = 'personal'");
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty() && rows->front().integer(0) > 0;
}

DbResult<void> insertPersonalToken(Db& db, std::string_view prefix, std::string_view digest) {
  auto r = db.insert(
      "INSERT INTO tokens (kind, stack_id, name, prefix, digest, scopes, environment, expires_at, "
      "revoked_at, created_at) VALUES ('personal', NULL, 'personal', ?1, ?2, '', NULL, NULL, NULL, ?3)",
      {prefix, digest, nowUnix()});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Unset optional fields are written as null rather than left out, so the keys are the same for
// each token.
support::Object tokenJson(const TokenRow& t) {
  support::Object o;
  o["id"] = t.id;
  o["name"] = t.name;
  o["prefix"] = t.prefix;
  support::Array scopes;
  for (const auto& s : t.scopes) scopes.emplace_back(s);
  o["scopes"] = std::move(scopes);
  o["environment"] = t.environment ? support::Json(*t.environment) : support::Json(nullptr);
  o["expires_at"] = t.expiresAt ? support::Json(formatTime(*t.expiresAt)) : support::Json(nullptr);
  o["revoked_at"] = t.revokedAt ? support::Json(formatTime(*t.revokedAt)) : support::Json(nullptr);
  o["created_at"] = formatTime(t.createdAt);
  return o;
}

support::Object tokenListJson(const std::vector<TokenRow>& rows) {
  support::Array list;
  for (const auto& t : rows) list.emplace_back(tokenJson(t));
  support::Object out;
  out["tokens"] = std::move(list);
  return out;
}

}  // namespace local::store
