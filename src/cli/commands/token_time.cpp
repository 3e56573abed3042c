// Expiry texts of deploy tokens and the state of a listed token.
#include <charconv>
#include <chrono>
#include <cstdint>

#include <re2/re2.h>

#include "api/answers.h"
#include "cli/commands/tokens.h"
#include "support/utf8.h"

namespace cli {

namespace {

using namespace std::chrono;

constexpr const char* kBadExpiry = "Use a duration such as 30d or an ISO 8601 date.";

// The expiry text has four-digit years; a duration or a date (through its offset) that reaches
// further is refused rather than written in a form nobody can read back.
constexpr sys_seconds kLatestExpiry = sys_days{year{9999} / December / 31} + hours{23} +
                                      minutes{59} + seconds{59};

// Larger counts cannot reach a four-digit year in any unit, and checking first keeps the
// multiplication below from overflowing.
constexpr std::uint64_t kMaxCount = 1'000'000'000'000ULL;

// `now` moved by `count` units. Days and weeks move the calendar date and keep the time of day.
std::optional<sys_seconds> addDuration(sys_seconds now, std::uint64_t count, char unit) {
  if (count > kMaxCount) return std::nullopt;
  const auto n = static_cast<std::int64_t>(count);
  sys_seconds t;
  switch (unit) {
    case 's': t = now + seconds{n}; break;
    case 'm': t = now + minutes{n}; break;
    case 'h': t = now + hours{n}; break;
    case 'd':
    case 'w': {
      const sys_days date = floor<days>(now);
      const auto timeOfDay = now - date;
      t = sys_days{date + days{unit == 'w' ? 7 * n : n}} + timeOfDay;
      break;
    }
    default: return std::nullopt;
  }
  if (t > kLatestExpiry) return std::nullopt;
  return t;
}

}  // namespace

std::optional<support::SysMicros> parseISOTime(std::string_view text) {
  return support::parseTimeOrDate(text);
}

Result<std::string> parseExpires(std::string_view text, support::SysMicros now) {
  const std::string_view typed = support::trimSpace(text);
  const std::string lower = support::toLowerAscii(typed);
  if (lower.empty()) return std::string();

  // Adding whole seconds commutes with dropping the fraction, so durations work on whole
  // seconds from the start.
  static const RE2 kDuration(R"((\d+)([smhdw]))");
  std::string digits, unit;
  sys_seconds instant;
  if (RE2::FullMatch(lower, kDuration, &digits, &unit)) {
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size()) return fail(2, kBadExpiry);
    auto t = addDuration(floor<seconds>(now), count, unit[0]);
    if (!t) return fail(2, kBadExpiry);
    instant = *t;
  } else {
    auto t = parseISOTime(typed);
    if (!t) return fail(2, kBadExpiry);
    instant = floor<seconds>(*t);
    if (instant > kLatestExpiry) return fail(2, kBadExpiry);
  }
  // A whole second is later than `now` exactly when it is later than `now`'s whole second.
  if (instant <= floor<seconds>(now)) return fail(2, "--expires must be in the future.");
  return support::formatUtc(instant);
}

Result<std::string> parseExpires(std::string_view text) {
  return parseExpires(text, time_point_cast<microseconds>(system_clock::now()));
}

std::string tokenStatus(const support::Object& token, support::SysMicros now) {
  if (!api::String(token, "revoked_at").empty()) return "revoked";
  const std::string expires = api::String(token, "expires_at");
  if (!expires.empty()) {
    if (auto t = parseISOTime(expires); t && *t <= now) return "expired";
  }
  return "active";
}

std::string tokenStatus(const support::Object& token) {
  return tokenStatus(token, time_point_cast<microseconds>(system_clock::now()));
}

}  // namespace cli
