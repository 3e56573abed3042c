// Reading request bodies and query parameters, with the error each malformed input earns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/error.h"
#include "local/http/router.h"
#include "support/json.h"

namespace local::http {

// The body as a JSON object; an empty body counts as an empty object.
Expected<support::Object> bodyObject(const Call& call);

// An optional integer query parameter within [min, max]; `fallback` when absent.
Expected<std::int64_t> queryInt(const Call& call, std::string_view name, std::int64_t min,
                                std::int64_t max, std::int64_t fallback);

// A member that must be text when present; nullopt when absent or null.
Expected<std::optional<std::string>> optionalText(const support::Object& o, std::string_view key);

// A member that must be present and non-empty text.
Expected<std::string> requiredText(const support::Object& o, std::string_view key);

// A decimal id taken from the path; nullopt when it is not one.
std::optional<std::int64_t> parseId(std::string_view text);

// The service's naming rule for stacks, environments and resources.
bool validSlug(std::string_view s);

}  // namespace local::http
