// Times as the service stores them (Unix seconds, UTC) and writes them (RFC 3339 with "Z").
#pragma once

#include <cstdint>
#include <string>

namespace local::store {

std::int64_t nowUnix();

// "2030-01-31T08:00:00Z".
std::string formatTime(std::int64_t unixSeconds);

}  // namespace local::store
