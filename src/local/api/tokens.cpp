// Deploy tokens of a stack: create (the token text is shown once), list, revoke. Managing tokens
// takes the personal token.
#include <algorithm>

#include <fmt/format.h>

#include "local/api/endpoints.h"
#include "local/crypto/credentials.h"
#include "local/http/auth.h"
#include "local/http/request.h"
#include "local/store/stacks.h"
#include "local/store/tokens.h"
#include "local/store/unix_time.h"
#include "support/time.h"
#include "support/utf8.h"

namespace local::api {
namespace {

constexpr const char* kPersonalOnly = "Managing deploy tokens requires a personal API token.";

// Accepts a non-empty array of known scopes and drops repeats while keeping the order: read,
// deploy, read becomes read, deploy. One unknown entry refuses the whole request.
Expected<std::vector<std::string>> requestedScopes(const support::Object& body) {
  auto it = body.find("scopes");
  if (it == body.end() || !it->second.isArray() || it->second.asArray().empty())
    return std::unexpected(ServiceError{
        422, "invalid_scope", "Choose at least one scope: read, plan, deploy, secrets.",
        {issue("invalid_scope", "scopes", "Choose at least one scope: read, plan, deploy, secrets.")}});
  std::vector<std::string> scopes;
  for (const auto& s : it->second.asArray()) {
    // A value that is not a string is turned into its JSON text only so that the error can quote
    // it; the number 5 is reported as an unknown scope "5".
    std::string name = s.isString() ? s.asString() : support::encode(s).value_or("?");
    if (std::find(std::begin(http::kScopes), std::end(http::kScopes), name) == std::end(http::kScopes)) {
      std::string msg = fmt::format("Unknown scope {}. Use read, plan, deploy, secrets.",
                                    support::quote(name));
      return std::unexpected(ServiceError{422, "invalid_scope", msg,
                                          {issue("invalid_scope", "scopes", msg)}});
    }
    if (std::find(scopes.begin(), scopes.end(), name) == scopes.end()) scopes.push_back(name);
  }
  return scopes;
}

// The stack of the path, for a caller with the personal token.
Expected<store::StackRow> managedStack(Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  if (auto r = http::requirePersonal(*p, kPersonalOnly); !r) return std::unexpected(r.error());
  return store::requireStack(c.db, c.param(1));
}

}  // namespace

Expected<Reply> createToken(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  auto body = http::bodyObject(c);
  if (!body) return std::unexpected(body.error());

  auto nameIn = http::requiredText(*body, "name");
  if (!nameIn) return std::unexpected(nameIn.error());
  // The name is trimmed before it is checked and stored, so a name of spaces alone is refused as
  // missing.
  std::string name(support::trimSpace(*nameIn));
  if (name.empty()) return std::unexpected(invalidField("name", "name is required."));
  // Counts characters, not bytes: 64 two-byte letters pass although they take 128 bytes.
  if (support::runeLen(name) > 64)
    return std::unexpected(invalidField("name", "name must be 64 characters or fewer."));
  auto scopes = requestedScopes(*body);
  if (!scopes) return std::unexpected(scopes.error());

  store::NewDeployToken t;
  t.stackId = stack->id;
  t.name = name;
  t.scopes = std::move(*scopes);
  auto environment = http::optionalText(*body, "environment");
  if (!environment) return std::unexpected(environment.error());
  // Empty text means the same as no environment and leaves the token without that limit. Only the
  // form of the name is checked here, not whether the stack has such an environment.
  if (*environment && !(*environment)->empty()) {
    if (!http::validSlug(**environment))
      return std::unexpected(invalidField(
          "environment", "Environment names start with a lowercase letter and use only lowercase "
                         "letters, numbers, and hyphens."));
    t.environment = **environment;
  }
  auto expires = http::optionalText(*body, "expires");
  if (!expires) return std::unexpected(expires.error());
  if (*expires && !(*expires)->empty()) {
    auto at = support::parseTimeOrDate(**expires);
    if (!at)
      return std::unexpected(invalidField("expires", "Send expires as an RFC 3339 time."));
    // Rounded down to whole seconds, the unit of the stored expiry, before the comparison. At
    // second 100, an expiry of 100.9 becomes 100 and is refused as not in the future.
    std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
    if (seconds <= store::nowUnix())
      return std::unexpected(invalidField("expires", "expires must be in the future."));
    t.expiresAt = seconds;
  }

  // Generated only after the whole request has passed its checks.
  auto token = crypto::newToken(crypto::kDeployTokenPrefix);
  if (!token) return std::unexpected(internalError());
  // The row is given a short prefix, by which the token can be recognised in lists, and a digest.
  // The full text is not put into it.
  t.prefix = token->substr(0, crypto::kShownPrefixLength);
  t.digest = crypto::tokenDigest(*token);
  auto row = store::insertDeployToken(c.db, t);
  if (!row) return std::unexpected(row.error());

  support::Object out;
  // The one place the full token is handed out; the "token" member beside it is built from the
  // stored row, so a caller that loses this answer has to create a new token.
  out["raw_token"] = *token;
  out["token"] = store::tokenJson(*row);
  return Reply{201, std::move(out)};
}

Expected<Reply> listTokens(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  auto rows = store::listDeployTokens(c.db, stack->id);
  if (!rows) return std::unexpected(rows.error());
  // Built in a named value first: GCC 12 cannot follow the variant's storage through a Reply
  // built inside the return and warns that it may be uninitialized.
  Reply reply{200, store::tokenListJson(*rows)};
  return reply;
}

Expected<Reply> revokeToken(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  // An id that does not parse is answered as an unknown token, not as bad input.
  auto id = http::parseId(c.param(2));
  if (!id) return std::unexpected(notFound("No such token."));
  // The stack's id goes along with the token's, tying the revocation to the stack named in the
  // path.
  auto row = store::revokeDeployToken(c.db, stack->id, *id);
  if (!row) return std::unexpected(row.error());
  support::Object out;
  out["token"] = store::tokenJson(*row);
  out["revoked"] = true;
  return Reply{200, std::move(out)};
}

}  // namespace local::api
