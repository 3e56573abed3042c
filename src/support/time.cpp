/*
 * Turns timestamp texts into UTC instants and writes an instant back as text. A reader of one form
 * puts a Scanner over the text, consumes it left to right into a Civil through a chain of &&
 * steps, and requires that nothing is left over. The Civil then goes to toInstant(), which checks
 * the ranges and joins the fields. The first step that fails ends the chain, and the reader
 * returns nothing. Where several forms are tried, each starts with a new Scanner and Civil,
 * because a failed attempt may have moved one and partly filled the other.
 */
#include "support/time.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "support/utf8.h"

namespace support {

namespace {

using namespace std::chrono;

// The names must stay in lower case, because Scanner::name() lowers the text before comparing.
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// A forward-only reader over the text; every step either consumes what it expects or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  // The '\0' at the end is neither a digit nor a letter, so digit loops stop there without an end
  // check of their own.
  char peek() const { return done() ? '\0' : s_[pos_]; }

  bool lit(std::string_view l) {
    if (s_.substr(pos_, l.size()) != l) return false;
    pos_ += l.size();
    return true;
  }

  // Exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    // On failure the digits already passed stay consumed and `out` keeps its old value.
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      ++pos_;
    }
    out = v;
    return true;
  }

  // One of `names`, without regard to ASCII letter case; the index of the match.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      auto n = names[i];
      // Near the end of the text substr() returns fewer characters, which cannot equal the name,
      // so a cut-off name simply fails to match.
      if (toLowerAscii(s_.substr(pos_, n.size())) == n) {
        // A short name must not be the prefix of a longer word ("Mon" in "Monday").
        std::size_t end = pos_ + n.size();
        if (end < s_.size() && isAlpha(s_[end])) continue;
        pos_ = end;
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // A run of 1 to 5 ASCII letters (a zone abbreviation).
  bool letters() {
    std::size_t start = pos_;
    while (!done() && isAlpha(peek()) && pos_ - start < 5) ++pos_;
    // A sixth letter makes this fail, so a longer word is refused instead of being split after
    // five.
    return pos_ > start && (done() || !isAlpha(peek()));
  }

 private:
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view s_;
  // Stays at or below s_.size(): each step checks the text before moving. substr() would throw for
  // a start beyond the end.
  std::size_t pos_ = 0;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  microseconds fraction{0};
};

std::optional<SysMicros> toInstant(const Civil& c) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)},
                     day{static_cast<unsigned>(c.day)}};
  // ok() rejects days the month lacks, such as 30 February, as well as month 0 or 13. The scanner
  // yields no negative numbers, so upper limits are enough for the time. A leap second written as
  // 60 is refused.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  // There is no year 0 in the texts' calendar.
  if (c.year < 1) return std::nullopt;
  return SysMicros{sys_days{ymd}} + hours{c.hour} + minutes{c.minute} + seconds{c.second} +
         c.fraction;
}

bool timeOfDay(Scanner& s, Civil& c) {
  return s.digits(2, c.hour) && s.lit(":") && s.digits(2, c.minute) && s.lit(":") &&
         s.digits(2, c.second);
}

bool monthName(Scanner& s, Civil& c) {
  int m = 0;
  if (!s.name(kMonths, m)) return false;
  // The index counts from 0: "Nov" is found at 10 and becomes month 11.
  c.month = m + 1;
  return true;
}

// Its callers read forms without a fraction, so the cast to whole seconds drops nothing.
std::optional<SysSeconds> toSeconds(std::optional<SysMicros> t) {
  if (!t) return std::nullopt;
  return time_point_cast<std::chrono::seconds>(*t);
}

std::optional<SysSeconds> imfFixdate(std::string_view text) {
  Scanner s(text);
  Civil c;
  int wd = 0;
  if (!(s.name(kDays, wd) && s.lit(", ") && s.digits(2, c.day) && s.lit(" ") && monthName(s, c) &&
        s.lit(" ") && s.digits(4, c.year) && s.lit(" ") && timeOfDay(s, c) && s.lit(" GMT") && s.done()))
    return std::nullopt;
  return toSeconds(toInstant(c));
}

std::optional<SysSeconds> rfc850(std::string_view text) {
  Scanner s(text);
  Civil c;
  int wd = 0, yy = 0;
  if (!(s.name(kLongDays, wd) && s.lit(", ") && s.digits(2, c.day) && s.lit("-") && monthName(s, c) &&
        s.lit("-") && s.digits(2, yy) && s.lit(" ") && timeOfDay(s, c) && s.lit(" ") && s.letters() &&
        s.done()))
    return std::nullopt;
  // 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return toSeconds(toInstant(c));
}

std::optional<SysSeconds> asctime(std::string_view text) {
  Scanner s(text);
  Civil c;
  int wd = 0;
  if (!(s.name(kDays, wd) && s.lit(" ") && monthName(s, c) && s.lit(" "))) return std::nullopt;
  // The day is two digits, or a space and one digit.
  if (s.lit(" ")) {
    // The space after the month is already consumed, so "Nov  6" has a second one and comes here,
    // while "Nov 16" takes the two-digit branch.
    if (!s.digits(1, c.day)) return std::nullopt;
  } else if (!s.digits(2, c.day)) {
    return std::nullopt;
  }
  if (!(s.lit(" ") && timeOfDay(s, c) && s.lit(" ") && s.digits(4, c.year) && s.done()))
    return std::nullopt;
  return toSeconds(toInstant(c));
}

// Date, "T" and time with an optional fraction; leaves the scanner at the zone.
bool dateTime(Scanner& s, Civil& c) {
  if (!(s.digits(4, c.year) && s.lit("-") && s.digits(2, c.month) && s.lit("-") &&
        s.digits(2, c.day) && s.lit("T") && timeOfDay(s, c)))
    return false;
  if (s.lit(".")) {
    std::int64_t us = 0;
    int count = 0, kept = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      int d = 0;
      s.digits(1, d);
      ++count;
      // Digits after the sixth are still consumed, so that the scanner ends up at the zone, but
      // they add nothing. This also keeps `us` below one million however long the fraction is.
      if (kept < 6) {
        us = us * 10 + d;
        ++kept;
      }
    }
    // A "." without a digit after it is an error.
    if (count == 0) return false;
    // Scales a short fraction up to microseconds: ".5" gives us = 5 and kept = 1, and five
    // multiplications make it 500000.
    for (int i = kept; i < 6; ++i) us *= 10;
    c.fraction = microseconds{us};
  }
  return true;
}

}  // namespace

// The forms exclude each other: a short day name with a comma, a long day name, or a short day
// name with a space. The order of the attempts therefore does not change the result.
std::optional<SysSeconds> parseHttpDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

std::optional<SysMicros> parseRfc3339(std::string_view text) {
  Scanner s(text);
  Civil c;
  if (!dateTime(s, c)) return std::nullopt;
  minutes offset{0};
  if (!s.lit("Z")) {
    int sign = s.lit("+") ? 1 : s.lit("-") ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !s.digits(2, oh) || !s.lit(":") || !s.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -330 minutes, not -5 hours plus 30
    // minutes.
    offset = minutes{sign * (oh * 60 + om)};
  }
  if (!s.done()) return std::nullopt;
  auto t = toInstant(c);
  if (!t) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 15:04:05+02:00 is
  // 13:04:05 UTC.
  return *t - offset;
}

std::optional<SysMicros> parseRfc3339NoZone(std::string_view text) {
  Scanner s(text);
  Civil c;
  if (!dateTime(s, c) || !s.done()) return std::nullopt;
  return toInstant(c);
}

std::optional<SysSeconds> parseIsoDate(std::string_view text) {
  Scanner s(text);
  Civil c;
  if (!(s.digits(4, c.year) && s.lit("-") && s.digits(2, c.month) && s.lit("-") &&
        s.digits(2, c.day) && s.done()))
    return std::nullopt;
  return toSeconds(toInstant(c));
}

std::optional<SysMicros> parseTimeOrDate(std::string_view text) {
  if (auto t = parseRfc3339(text)) return t;
  if (auto t = parseRfc3339NoZone(text)) return t;
  if (auto t = parseIsoDate(text)) return SysMicros{*t};
  return std::nullopt;
}

std::string formatUtc(SysSeconds t) {
  // floor() rounds towards the past, which keeps the time of day non-negative before 1970. One
  // second before the epoch falls on day -1 with 86399 seconds left, giving 1969-12-31T23:59:59.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss hms{t - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace support
