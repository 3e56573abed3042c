// Deploy tokens of a stack: create (the token text is shown once), list, revoke. Managing tokens
// takes the personal token.
#include <algorithm>

#include <fmt/format.h>

#include "local/auth.h"
#include "local/clock.h"
#include "local/handlers.h"
#include "local/request.h"
#include "local/secrets_crypto.h"
#include "local/stacks_store.h"
#include "local/tokens_store.h"
#include "support/utf8.h"

namespace local {
namespace {

constexpr const char* kPersonalOnly = "Managing deploy tokens requires a personal API token.";

// Returns the scopes in the order the caller sent them, without repeats: ["plan", "read", "plan"]
// gives plan, read. One unknown entry refuses the whole list, so a token is not created with fewer
// scopes than were asked for.
Expected<std::vector<std::string>> requestedScopes(const support::Object& body) {
  auto it = body.find("scopes");
  if (it == body.end() || !it->second.isArray() || it->second.asArray().empty())
    return std::unexpected(ServiceError{
        422, "invalid_scope", "Choose at least one scope: read, plan, deploy, secrets.",
        {issue("invalid_scope", "scopes", "Choose at least one scope: read, plan, deploy, secrets.")}});
  std::vector<std::string> scopes;
  for (const auto& s : it->second.asArray()) {
    // An entry that is not a string is turned into its JSON text, so a number 5 is reported as an
    // unknown scope "5" through the same path as a misspelt name.
    std::string name = s.isString() ? s.asString() : support::encode(s).value_or("?");
    if (std::find(std::begin(kScopes), std::end(kScopes), name) == std::end(kScopes)) {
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
Expected<StackRow> managedStack(Call& c) {
  // The personal-token check comes before the stack lookup, so a deploy token is refused without
  // learning whether the stack exists.
  auto p = authenticate(c);
  if (!p) return std::unexpected(p.error());
  if (auto r = requirePersonal(*p, kPersonalOnly); !r) return std::unexpected(r.error());
  return requireStack(c.db, c.param(1));
}

// Checks every field before a token is generated, so a refused request inserts nothing. The first
// bad field ends the request, and its error names that field alone.
Expected<Reply> createTokenHandler(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  auto body = bodyObject(c);
  if (!body) return std::unexpected(body.error());

  auto nameIn = requiredText(*body, "name");
  if (!nameIn) return std::unexpected(nameIn.error());
  std::string name(support::trimSpace(*nameIn));
  // requiredText already refuses "", but a name of blanks alone passes it and becomes empty only
  // after trimming. The length limit below also applies to the trimmed name.
  if (name.empty()) return std::unexpected(invalidField("name", "name is required."));
  if (support::runeLen(name) > 64)
    return std::unexpected(invalidField("name", "name must be 64 characters or fewer."));
  auto scopes = requestedScopes(*body);
  if (!scopes) return std::unexpected(scopes.error());

  NewDeployToken t;
  t.stackId = stack->id;
  t.name = name;
  t.scopes = std::move(*scopes);
  auto environment = optionalText(*body, "environment");
  if (!environment) return std::unexpected(environment.error());
  // An absent, null or empty environment leaves `t.environment` as it was, which means the token
  // is not limited to one. The environment is checked for form only; it is not looked up, so a
  // token can name one that does not exist yet.
  if (*environment && !(*environment)->empty()) {
    if (!validSlug(**environment))
      return std::unexpected(invalidField(
          "environment", "Environment names start with a lowercase letter and use only lowercase "
                         "letters, numbers, and hyphens."));
    t.environment = **environment;
  }
  auto expires = optionalText(*body, "expires");
  if (!expires) return std::unexpected(expires.error());
  if (*expires && !(*expires)->empty()) {
    auto at = parseTime(**expires);
    if (!at)
      return std::unexpected(invalidField("expires", "Send expires as an RFC 3339 time."));
    // An expiry equal to the current time is refused too, since a token counts as expired from
    // that moment on.
    if (*at <= nowUnix())
      return std::unexpected(invalidField("expires", "expires must be in the future."));
    t.expiresAt = *at;
  }

  auto token = newToken(kDeployTokenPrefix);
  if (!token)
    return std::unexpected(
        ServiceError{500, "internal_error", "The service could not complete the request.", {}});
  // The row receives only the leading characters, for recognising the token in lists, and the
  // digest, for finding it again. The full text is not put in `t`, so the reply below is the one
  // place this handler hands it out.
  t.prefix = token->substr(0, kShownPrefixLength);
  t.digest = tokenDigest(*token);
  auto row = insertDeployToken(c.db, t);
  if (!row) return std::unexpected(row.error());

  support::Object out;
  out["raw_token"] = *token;
  out["token"] = tokenJson(*row);
  return Reply{201, std::move(out)};
}

Expected<Reply> listTokensHandler(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  auto rows = listDeployTokens(c.db, stack->id);
  if (!rows) return std::unexpected(rows.error());
  support::Array list;
  for (const auto& t : *rows) list.emplace_back(tokenJson(t));
  support::Object out;
  out["tokens"] = std::move(list);
  return Reply{200, std::move(out)};
}

Expected<Reply> revokeTokenHandler(Call& c) {
  auto stack = managedStack(c);
  if (!stack) return std::unexpected(stack.error());
  auto id = parseId(c.param(2));
  // A malformed id gets the 404 of an unknown token, not a 422.
  if (!id) return std::unexpected(notFound("No such token."));
  // The stack's id goes along with the token's, because the token id in the path says nothing
  // about which stack it belongs to.
  auto row = revokeDeployToken(c.db, stack->id, *id);
  if (!row) return std::unexpected(row.error());
  support::Object out;
  out["token"] = tokenJson(*row);
  out["revoked"] = true;
  return Reply{200, std::move(out)};
}

}  // namespace

void registerTokenRoutes(Router& router) {
  // Each kSegment is a capture group, and handlers read them by number: param(1) is the stack's
  // slug and param(2), on the revoke route, the token's id. Adding a group in front would shift
  // both.
  std::string base = std::string(kApiPrefix) + "/" + kSegment + "/tokens";
  router.post(base, createTokenHandler);
  router.get(base, listTokensHandler);
  router.del(base + "/" + kSegment, revokeTokenHandler);
}

}  // namespace local
