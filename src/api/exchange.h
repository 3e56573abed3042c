// The rules of one request/response exchange that need no connection: how paths and queries are
// escaped, how long to wait before trying again, and how an answer becomes a value or an Error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "support/json.h"

namespace api {

// Parameter name -> values; names come out in ascending byte order.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::string_view apiPrefix = "/api/v1/stacks";
inline constexpr int maxAttempts = 5;
inline constexpr std::size_t maxAnswerBytes = 16 * 1024 * 1024;
inline constexpr std::size_t drainBytes = 64 * 1024;
inline constexpr std::chrono::seconds attemptTimeout{30};
inline constexpr std::chrono::seconds maxRetryAfter{120};

// Statuses that ask the client to come back later.
bool retryableStatus(int status);

// One path segment: unreserved bytes kept, every other byte as %XX (upper-case hex), so a
// "/" or a space inside a name can never start another segment.
std::string Segment(std::string_view text);

// Form encoding of a query: names in ascending byte order, "name=value" pairs joined by "&",
// space as "+", unreserved bytes kept, others as %XX.
std::string encodeQuery(const Query& query);

// Wait before attempt `attempt + 1` after a failure of attempt `attempt` (counted from 1):
// 0.5 s doubling up to 8 s, plus up to a quarter more drawn at random.
std::chrono::nanoseconds backoff(int attempt);

// The wait a Retry-After value asks for: decimal seconds, or an HTTP date relative to `now`;
// clamped to 0..120 s. Nothing for an empty or unreadable value.
std::optional<std::chrono::nanoseconds> retryAfter(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first JSON value of `body`, numbers kept as their decimal text; what follows is ignored.
std::expected<support::Json, std::string> decode(std::string_view body);

// The human message of an error body: "error", "message" or "detail" as trimmed text, or the
// "message" of an object under one of them; empty when none is usable.
std::string errorMessage(const support::Object& payload);

// An HTTP answer as the transport read it.
struct Answer {
  int status = 0;
  std::string body;         // at most maxAnswerBytes
  bool readFailed = false;  // the connection broke or timed out while the body was read
};

// Turns an answer into the decoded value (2xx) or the service's error. `host` is the host (and
// port, when the URL names one) used in the message for an unreadable body.
std::expected<support::Json, Error> parse(const Answer& answer, std::string_view host);

}  // namespace api
