/*
 * Resolves a bearer token to a Principal and answers what that principal may do. A token is found
 * by its digest and checked for revocation and expiry; the allow and require functions then work
 * on the Principal alone, without the database. Failures to identify the caller are 401, and
 * refusals of a known caller are 403.
 */
#include "local/http/auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "local/net/bearer.h"
#include "local/store/tokens.h"
#include "local/store/unix_time.h"

namespace local::http {
namespace {

ServiceError unauthorized(std::string code, std::string message) {
  return ServiceError{401, std::move(code), std::move(message), {}};
}

ServiceError denied(std::string message) {
  return ServiceError{403, "token_scope_denied", std::move(message), {}};
}

}  // namespace

Expected<Principal> authenticate(Call& call) {
  auto header = call.header("Authorization");
  std::string token = header ? net::bearerToken(*header) : std::string();
  // An absent header and one that yields no token get the same answer.
  if (token.empty())
    return std::unexpected(unauthorized("missing_token", "Authentication required: send a bearer token."));
  return authenticateToken(call.db, token);
}

Expected<Principal> authenticateToken(store::Db& db, std::string_view token) {
  auto found = store::findTokenByDigest(db, crypto::tokenDigest(token));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(unauthorized("invalid_token", "The token is not valid."));
  const store::TokenRow& t = **found;
  // Revocation is tested before expiry, so a token that is both reports "token_revoked".
  if (t.revokedAt) return std::unexpected(unauthorized("token_revoked", "This token has been revoked."));
  if (t.expiresAt && *t.expiresAt <= store::nowUnix())
    return std::unexpected(unauthorized("token_expired", "This token has expired."));

  Principal p;
  p.personal = t.personal;
  p.tokenId = t.id;
  p.stackSlug = t.stackSlug;
  p.scopes = t.scopes;
  p.environment = t.environment;
  return p;
}

Expected<void> allowStack(const Principal& p, std::string_view stack,
                          std::initializer_list<std::string_view> anyOf) {
  // Must come first: a personal principal need not have a stack or scopes, so the checks below
  // would refuse it.
  if (p.personal) return {};
  if (p.stackSlug != stack)
    return std::unexpected(denied(fmt::format("This token belongs to stack '{}'.", p.stackSlug)));
  for (std::string_view s : anyOf)
    if (std::find(p.scopes.begin(), p.scopes.end(), s) != p.scopes.end()) return {};
  // Names every scope that would have done: for {"plan", "deploy"} the message reads "This token
  // lacks the plan or deploy scope."
  std::string wanted;
  for (std::string_view s : anyOf) wanted += wanted.empty() ? std::string(s) : " or " + std::string(s);
  return std::unexpected(denied(fmt::format("This token lacks the {} scope.", wanted)));
}

Expected<void> allowEnvironment(const Principal& p, std::string_view environment) {
  // A deploy token without an environment passes for all of them.
  if (p.personal || !p.environment || *p.environment == environment) return {};
  return std::unexpected(
      denied(fmt::format("This token is limited to the '{}' environment.", *p.environment)));
}

Expected<void> requirePersonal(const Principal& p, std::string message) {
  if (p.personal) return {};
  return std::unexpected(ServiceError{403, "personal_token_required", std::move(message), {}});
}

}  // namespace local::http
