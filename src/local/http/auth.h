// Who is calling: the bearer token resolved to the personal token or a stack's deploy token, and
// the checks each endpoint applies to it (stack, scope, environment limit, personal only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/error.h"
#include "local/http/router.h"

namespace local::http {

// The scopes a deploy token can carry, in their fixed order.
inline constexpr std::string_view kScopes[] = {"read", "plan", "deploy", "secrets"};

struct Principal {
  bool personal = false;
  std::int64_t tokenId = 0;
  std::string stackSlug;                   // deploy tokens: the one stack they serve
  std::vector<std::string> scopes;         // deploy tokens only
  std::optional<std::string> environment;  // deploy tokens limited to one environment
};

// Resolves the "Authorization: Bearer ..." header. Fails with 401 and "missing_token",
// "invalid_token", "token_revoked" or "token_expired".
Expected<Principal> authenticate(Call& call);
// The same for a token that came some other way (the console's sign-in form).
Expected<Principal> authenticateToken(store::Db& db, std::string_view token);

// Deploy tokens must belong to `stack` and hold one of `anyOf`; personal tokens pass.
Expected<void> allowStack(const Principal& p, std::string_view stack,
                          std::initializer_list<std::string_view> anyOf);

// Deploy tokens limited to one environment may only touch that one.
Expected<void> allowEnvironment(const Principal& p, std::string_view environment);

// 403 "personal_token_required" with `message` unless the caller used the personal token.
Expected<void> requirePersonal(const Principal& p, std::string message);

}  // namespace local::http
