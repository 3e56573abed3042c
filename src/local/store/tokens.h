// Tokens as stored: digests only, never the token text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/store/db.h"
#include "local/store/results.h"
#include "support/json.h"

namespace local::store {

struct TokenRow {
  std::int64_t id = 0;
  bool personal = false;
  std::string stackSlug;  // empty for the personal token
  std::string name;
  std::string prefix;
  std::vector<std::string> scopes;
  std::optional<std::string> environment;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> revokedAt;
  std::int64_t createdAt = 0;
};

struct NewDeployToken {
  std::int64_t stackId = 0;
  std::string name;
  std::string prefix;
  std::string digest;
  std::vector<std::string> scopes;
  std::optional<std::string> environment;
  std::optional<std::int64_t> expiresAt;
};

Expected<std::optional<TokenRow>> findTokenByDigest(Db& db, std::string_view digest);
// Any token by its row id, the personal one included.
Expected<std::optional<TokenRow>> findTokenById(Db& db, std::int64_t id);
Expected<std::optional<TokenRow>> findDeployToken(Db& db, std::int64_t stackId, std::int64_t id);
Expected<std::vector<TokenRow>> listDeployTokens(Db& db, std::int64_t stackId);
Expected<TokenRow> insertDeployToken(Db& db, const NewDeployToken& t);
// Sets the revocation time unless already revoked; returns the token as it now stands.
Expected<TokenRow> revokeDeployToken(Db& db, std::int64_t stackId, std::int64_t id);

DbResult<bool> hasPersonalToken(Db& db);
DbResult<void> insertPersonalToken(Db& db, std::string_view prefix, std::string_view digest);

// The public view of a token (no digest, no token text).
support::Object tokenJson(const TokenRow& t);
// {"tokens": [...]}: a stack's deploy tokens as the API and the console list them.
support::Object tokenListJson(const std::vector<TokenRow>& rows);

}  // namespace local::store
