// Stacks and environments as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/store/db.h"
#include "local/store/results.h"
#include "support/json.h"

namespace local::store {

struct StackRow {
  std::int64_t id = 0;
  std::string slug;
  std::optional<std::string> repoUrl;
  std::string defaultBranch;
  std::int64_t createdAt = 0;
};

struct EnvironmentRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> branch;  // unknown until the first deployment
  std::int64_t createdAt = 0;
};

Expected<std::optional<StackRow>> findStack(Db& db, std::string_view slug);
// The stack, or 404 "not_found".
Expected<StackRow> requireStack(Db& db, std::string_view slug);
Expected<std::vector<StackRow>> listStacks(Db& db, std::string_view after, std::int64_t limit);
Expected<StackRow> insertStack(Db& db, std::string_view slug, const std::optional<std::string>& repoUrl,
                               std::string_view defaultBranch);

Expected<std::optional<EnvironmentRow>> findEnvironment(Db& db, std::int64_t stackId,
                                                        std::string_view name);
// Environments come into being on first use (a secret set, a deployment queued).
Expected<EnvironmentRow> ensureEnvironment(Db& db, std::int64_t stackId, std::string_view name);
Expected<std::vector<EnvironmentRow>> listEnvironments(Db& db, std::int64_t stackId);

support::Object stackJson(const StackRow& s);

}  // namespace local::store
