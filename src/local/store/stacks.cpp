/*
 * Reads and creates stacks and their environments. Lookups return an empty optional when nothing
 * matches, and `requireStack` turns that into a not-found error for callers that can't go on
 * without the stack. The row readers go by column position, so each SELECT must keep its columns
 * in the order its reader expects.
 */
#include "local/store/stacks.h"

#include <fmt/format.h>

#include "local/store/unix_time.h"

namespace local::store {
namespace {

// `stackFrom` relies on this column order, and the trailing space lets callers append their WHERE
// clause directly.
constexpr const char* kStackColumns = "SELECT id, slug, repo_url, default_branch, created_at FROM stacks ";

StackRow stackFrom(const Row& r) {
  return StackRow{r.integer(0), r.text(1), r.optText(2), r.text(3), r.integer(4)};
}

EnvironmentRow environmentFrom(const Row& r) {
  return EnvironmentRow{r.integer(0), r.text(1), r.optText(2), r.integer(3)};
}

}  // namespace

Expected<std::optional<StackRow>> findStack(Db& db, std::string_view slug) {
  return firstRow(db.query(std::string(kStackColumns) + "WHERE slug = ?1", {slug}), stackFrom);
}

// Two failures are kept apart: a database error is passed on as it is, while a query that worked
// but found no row becomes not found.
Expected<StackRow> requireStack(Db& db, std::string_view slug) {
  auto s = findStack(db, slug);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(notFound(fmt::format("Stack '{}' does not exist.", slug)));
  return std::move(**s);
}

// Pages by slug instead of by offset: pass the last slug of one page as `after` for the next. With
// `api`, `docs` and `web` stored, `after` = `api` and a limit of 2 give `docs` and `web`. Stacks
// added or removed between calls don't shift the later pages.
Expected<std::vector<StackRow>> listStacks(Db& db, std::string_view after, std::int64_t limit) {
  return allRows(db.query(std::string(kStackColumns) + "WHERE slug > ?1 ORDER BY slug LIMIT ?2",
                          {after, limit}),
                 stackFrom);
}

// The returned row is built from the arguments, the new id and the same `now` that was stored,
// without reading it back. A slug already in use violates the UNIQUE column and comes back as a
// general store error, so a caller that wants a clearer answer has to look it up first.
Expected<StackRow> insertStack(Db& db, std::string_view slug, const std::optional<std::string>& repoUrl,
                               std::string_view defaultBranch) {
  std::int64_t now = nowUnix();
  Param repo = repoUrl ? Param(std::string_view(*repoUrl)) : Param(nullptr);
  auto id = checked(db.insert(
      "INSERT INTO stacks (slug, repo_url, default_branch, created_at) VALUES (?1, ?2, ?3, ?4)",
      {slug, repo, defaultBranch, now}));
  if (!id) return std::unexpected(id.error());
  return StackRow{*id, std::string(slug), repoUrl, std::string(defaultBranch), now};
}

Expected<std::optional<EnvironmentRow>> findEnvironment(Db& db, std::int64_t stackId,
                                                        std::string_view name) {
  return firstRow(
      db.query("SELECT id, name, branch, created_at FROM environments "
               "WHERE stack_id = ?1 AND name = ?2",
               {stackId, name}),
      environmentFrom);
}

// An existing environment is returned unchanged; a new one starts without a branch. If another
// writer adds the same name between the lookup and the insert, UNIQUE (stack_id, name) makes the
// insert fail instead of creating a second row.
Expected<EnvironmentRow> ensureEnvironment(Db& db, std::int64_t stackId, std::string_view name) {
  auto found = findEnvironment(db, stackId, name);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  std::int64_t now = nowUnix();
  auto id = checked(db.insert(
      "INSERT INTO environments (stack_id, name, branch, created_at) VALUES (?1, ?2, NULL, ?3)",
      {stackId, name, now}));
  if (!id) return std::unexpected(id.error());
  return EnvironmentRow{*id, std::string(name), std::nullopt, now};
}

Expected<std::vector<EnvironmentRow>> listEnvironments(Db& db, std::int64_t stackId) {
  return allRows(
      db.query("SELECT id, name, branch, created_at FROM environments "
               "WHERE stack_id = ?1 ORDER BY name",
               {stackId}),
      environmentFrom);
}

support::Object stackJson(const StackRow& s) {
  support::Object o;
  o["id"] = s.id;
  o["slug"] = s.slug;
  // A stack has no separate display name, so the slug fills both fields.
  o["name"] = s.slug;
  // The key is kept with a null value when there is no repository, so clients find the same fields
  // in each stack.
  o["repo_url"] = s.repoUrl ? support::Json(*s.repoUrl) : support::Json(nullptr);
  o["default_branch"] = s.defaultBranch;
  o["created_at"] = formatTime(s.createdAt);
  return o;
}

}  // namespace local::store
