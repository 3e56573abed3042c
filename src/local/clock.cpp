/*
 * Converts between Unix seconds and RFC 3339 text in UTC, and reads the system clock. parseTime
 * works from left to right: the date gives a midnight base, then the time of day, fraction and
 * zone are checked and applied, with digits reading the fixed-width numbers. formatTime goes the
 * other way, and parseTime reads its output for years 0000 to 9999 back to the same number.
 */
#include "local/clock.h"

#include <chrono>

#include <fmt/format.h>

namespace local {
namespace {

// Exactly n ASCII digits are needed from pos; signs and blanks fail. `out` is written only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatTime(std::int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds{unixSeconds}};
  // floor, unlike a cast, rounds towards the past, so times before 1970 work: -1 falls on
  // 1969-12-31 and leaves 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::int64_t> parseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d;
  // The length test stands before s[4] and relies on short-circuiting, so no index runs past the
  // end.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t base = duration_cast<seconds>(sys_days{ymd}.time_since_epoch()).count();
  if (s.size() == 10) return base;

  int h, mi, sec;
  if ((s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60, a leap second, is accepted and counts as the first second of the next minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size()) {
    if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
      pos += 1;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
      int oh, om;
      if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      // Local time is ahead of UTC for "+", so the offset is subtracted at the end: 08:00:00+02:00
      // has offset 7200 and gives 06:00:00 UTC.
      offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  return base + h * 3600 + mi * 60 + sec - offset;
}

}  // namespace local
