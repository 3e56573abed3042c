// The rules behind the deploy token commands, kept apart from the handlers so they can be
// checked on their own: scope lists, expiry texts, the token text of a create answer and the
// state of a listed token.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "support/json.h"
#include "support/time.h"

namespace cli {

// The scopes a deploy token can have, in the order help texts and completions list them.
inline constexpr std::array<std::string_view, 4> kTokenScopes = {"read", "plan", "deploy", "secrets"};

// Comma-separated scopes: trimmed, lower case, empty pieces and repeats dropped, first-seen order.
// Every scope must be one of read, plan, deploy, secrets.
Result<std::vector<std::string>> parseScopes(std::string_view text);

// A duration ("30d", "2w", "90m", "12h", "45s") from `now`, or an ISO 8601 date or date-time,
// as whole seconds in UTC: "2030-01-31T08:00:00+00:00". Empty text means no expiry ("").
// The instant must lie after `now`.
Result<std::string> parseExpires(std::string_view text, support::SysMicros now);
Result<std::string> parseExpires(std::string_view text);

// An RFC 3339 date-time (zone or offset), the same without a zone (UTC), or a date alone
// (midnight UTC); the instant in UTC.
std::optional<support::SysMicros> parseISOTime(std::string_view text);

// The new token's secret text in a create answer, or "" when it holds none.
std::string rawToken(const support::Object& answer);

// "revoked", "expired" or "active".
std::string tokenStatus(const support::Object& token, support::SysMicros now);
std::string tokenStatus(const support::Object& token);

}  // namespace cli
