// Times as the service stores them (Unix seconds, UTC) and writes them (RFC 3339 with "Z").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local {

std::int64_t nowUnix();

// "2030-01-31T08:00:00Z".
std::string formatTime(std::int64_t unixSeconds);

// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)", the same without a zone (UTC), or a date alone
// (midnight UTC). A fraction of a second is dropped.
std::optional<std::int64_t> parseTime(std::string_view text);

}  // namespace local
