// tokens create / list / revoke: deploy tokens of one stack.
#include "cli/commands/tokens.h"

#include <algorithm>
#include <array>

#include "api/answers.h"
#include "cli/commands/commands.h"
#include "cli/commands/wait.h"
#include "cli/settings.h"
#include "support/utf8.h"

namespace cli {

namespace {

using support::Array;
using support::Json;
using support::Object;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

// A non-empty string member, else nullptr.
const std::string* nonEmptyString(const Object& o, std::string_view key) {
  // The result points into `o` and is valid only while that object lives, so callers copy the
  // string or use it straight away.
  auto it = o.find(key);
  if (it == o.end() || !it->second.isString() || it->second.asString().empty()) return nullptr;
  return &it->second.asString();
}

// Accepts the environment as plain text or as an object, where the name wins over the slug. Any
// other type gives an empty cell.
std::string tokenEnvironment(const Object& token) {
  auto it = token.find("environment");
  if (it == token.end()) return "";
  if (it->second.isString()) return it->second.asString();
  if (it->second.isObject()) {
    std::string name = api::String(it->second, "name");
    return name.empty() ? api::String(it->second, "slug") : name;
  }
  return "";
}

std::string tokenScopes(const Object& token) {
  auto it = token.find("scopes");
  if (it == token.end() || !it->second.isArray()) return "";
  std::vector<std::string> parts;
  // Elements that are not strings are rendered too, whereas cmdTokenCreate drops them from the
  // scopes it shows.
  for (const auto& s : it->second.asArray()) parts.push_back(genericText(s));
  return joined(parts, ", ");
}

// A JSON number must not start with a zero, but an id may be typed with leading zeros.
std::string canonicalDigits(const std::string& digits) {
  // "007" becomes "7", and "000", which has no other digit to start from, becomes "0".
  auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

// Splits on commas, trims and lowercases each piece, and keeps the first of any duplicates in
// typed order: "read, Plan,read" gives read, plan.
Result<std::vector<std::string>> parseScopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the piece runs to the end, and `start` then becomes size + 1, which
    // ends the loop. The `<=` in its condition admits an empty last piece, as after a trailing
    // comma, which is then skipped.
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = support::toLowerAscii(support::trimSpace(text.substr(start, comma - start)));
    if (!piece.empty() && std::find(scopes.begin(), scopes.end(), piece) == scopes.end())
      scopes.push_back(std::move(piece));
    start = comma + 1;
  }
  // Reached for an empty text and also for one made only of commas and spaces.
  if (scopes.empty()) return fail(2, "--scopes needs at least one scope.");

  // Gathers every unknown scope first, so one message names them all.
  std::vector<std::string> unknown;
  for (const auto& s : scopes)
    if (std::find(kTokenScopes.begin(), kTokenScopes.end(), s) == kTokenScopes.end()) unknown.push_back(s);
  if (!unknown.empty())
    return fail(2, "Unknown scope: %s. Use read, plan, deploy, secrets.", joined(unknown, ", "));
  return scopes;
}

// Looks for the secret under several keys, first as a string at the top level and then inside
// "token" when that is an object. The first non-empty string wins, and an empty result means none
// was found.
std::string rawToken(const Object& answer) {
  for (auto key : {"token", "raw_token", "raw", "secret"})
    if (auto* s = nonEmptyString(answer, key)) return *s;
  if (auto it = answer.find("token"); it != answer.end() && it->second.isObject()) {
    for (auto key : {"raw", "token", "secret", "value"})
      if (auto* s = nonEmptyString(it->second.asObject(), key)) return *s;
  }
  return "";
}

// The options are all checked before lookup, so a mistake in them is reported without settings or
// a stack being needed.
Status cmdTokenCreate(support::Context& ctx, Output& out, const Parsed& p) {
  auto scopes = parseScopes(p.value("scopes"));
  if (!scopes) return std::unexpected(scopes.error());
  auto expires = parseExpires(p.value("expires"));
  if (!expires) return std::unexpected(expires.error());
  const std::string name(support::trimSpace(p.value("name")));
  if (name.empty()) return fail(2, "--name is required.");

  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  const std::string& stack = target->stack;

  Array scopeList(scopes->begin(), scopes->end());
  Object body{{"name", Json(name)}, {"scopes", Json(std::move(scopeList))}};
  // A blank environment is left out of the body; unlike the secrets commands, no "production"
  // default is filled in.
  if (std::string env(support::trimSpace(p.value("env"))); !env.empty())
    body["environment"] = Json(std::move(env));
  // parseExpires has already turned a duration such as 30d into a UTC time, and returns an empty
  // text when no expiry was given.
  if (!expires->empty()) body["expires"] = Json(*expires);

  auto answer = target->settings.client().CreateToken(ctx, stack, std::move(body));
  if (!answer) return failed(std::move(answer.error()));

  const Object fields = api::Map(*answer);
  const std::string secret = rawToken(fields);
  if (secret.empty())
    return std::unexpected(
        Failure(api::Error{0, "invalid_response", "The API did not return the token.", {}}));

  // Comes before the JSON return so that both output modes carry the warning.
  out.warnf("Store this token now; it cannot be shown again.");
  if (out.json) return out.printJSON(*answer);

  // Stays empty when the answer holds just the secret. Each line below then falls back to what was
  // requested, so the name, scopes and expiry can still be shown.
  Object details;
  if (auto it = fields.find("token");
      it != fields.end() && it->second.isObject() && !it->second.asObject().empty()) {
    details = it->second.asObject();
  } else if (auto info = fields.find("token_info");
             info != fields.end() && info->second.isObject()) {
    details = info->second.asObject();
  }

  const std::string* shownName = nonEmptyString(details, "name");
  out.printf("Token: %s", shownName ? *shownName : name);

  std::vector<std::string> shownScopes;
  if (auto it = details.find("scopes");
      it != details.end() && it->second.isArray() && !it->second.asArray().empty()) {
    for (const auto& s : it->second.asArray())
      if (s.isString()) shownScopes.push_back(s.asString());
  } else {
    shownScopes = *scopes;
  }
  out.printf("Scopes: %s", joined(shownScopes, ", "));

  const std::string* shownExpiry = nonEmptyString(details, "expires_at");
  const std::string expiry = shownExpiry ? *shownExpiry : *expires;
  if (!expiry.empty()) out.printf("Expires: %s", expiry);

  // Blank lines set the secret apart on a line of its own, which makes it easy to copy.
  out.printf("");
  out.printf("%s", secret);
  out.printf("");
  out.printf("Use it as the %s CI secret.", "VELMORA_TOKEN");
  return {};
}

Status cmdTokenList(support::Context& ctx, Output& out, const Parsed& p) {
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  auto answer = target->settings.client().ListTokens(ctx, target->stack);
  if (!answer) return failed(std::move(answer.error()));

  const Array tokens = api::List(*answer, "tokens");
  // JSON mode passes the listed elements on unchanged; the table below skips those that are not
  // objects and adds a computed status.
  if (out.json) return out.printJSON(Json(tokens));
  if (tokens.empty()) {
    out.info("No tokens yet.");
    return {};
  }

  std::vector<std::vector<Json>> rows;
  for (const auto& t : tokens) {
    if (!t.isObject()) continue;
    const Object& token = t.asObject();
    auto id = token.find("id");
    rows.push_back({
        Json(scalarString(id == token.end() ? nullptr : &id->second)),
        Json(api::String(token, "name")),
        Json(api::String(token, "prefix")),
        Json(tokenScopes(token)),
        Json(tokenEnvironment(token)),
        Json(api::String(token, "expires_at")),
        Json(tokenStatus(token)),
    });
  }
  out.printf("%s", table({"ID", "NAME", "PREFIX", "SCOPES", "ENV", "EXPIRES", "STATUS"}, rows));
  return {};
}

Status cmdTokenRevoke(support::Context& ctx, Output& out, const Parsed& p) {
  auto target = lookup(out, p);
  if (!target) return std::unexpected(target.error());
  // A missing argument is handed over as an empty id, so parseID decides how that is reported.
  auto id = parseID(p.args.empty() ? std::string() : p.args[0], "token");
  if (!id) return std::unexpected(id.error());

  auto answer = target->settings.client().RevokeToken(ctx, target->stack, *id);
  if (!answer) return failed(std::move(answer.error()));

  // The id goes out as a JSON number, hence the canonical digits; the text line below shows it as
  // parseID returned it.
  if (out.json)
    return out.printJSON(Json(Object{{"stack", Json(target->stack)},
                                     {"id", Json(support::Number{canonicalDigits(*id)})},
                                     {"revoked", Json(true)}}));
  out.printf("Revoked token %s.", *id);
  return {};
}

}  // namespace cli
