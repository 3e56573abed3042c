// Strict readers and a writer for the timestamp texts that cross the program's boundaries:
// HTTP dates (Retry-After), RFC 3339 instants and plain calendar dates (service answers,
// token expiry). Every reader yields an instant in UTC or nothing; none consults the locale.
// Every date of the calendar the texts can write, 0001-01-01 to 9999-12-31, is read; instants
// count microseconds, which reach far beyond that on both sides (a nanosecond count would end
// in 1677 and 2262).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using SysSeconds = std::chrono::sys_seconds;
using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

// One of the three HTTP date forms, all read as UTC:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (IMF-fixdate)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (obsolete RFC 850 form; any zone name, two-digit year:
//                                      69..99 is 19xx, 00..68 is 20xx as POSIX %y reads it)
//   "Sun Nov  6 08:49:37 1994"        (asctime form; the day may be space-padded)
// Day and month names match without regard to letter case; the weekday is not checked against
// the date. Surrounding white space is not accepted.
std::optional<SysSeconds> parseHttpDate(std::string_view text);

// "2006-01-02T15:04:05" with an optional fraction (".", then 1 or more digits; digits past
// microseconds are dropped) followed by "Z" or a "+hh:mm" / "-hh:mm" offset. The result is UTC.
std::optional<SysMicros> parseRfc3339(std::string_view text);

// The same date and time without a zone, taken as UTC.
std::optional<SysMicros> parseRfc3339NoZone(std::string_view text);

// "2006-01-02": midnight UTC of that day.
std::optional<SysSeconds> parseIsoDate(std::string_view text);

// Any of the three forms above, tried in that order (what a user may type for a time).
std::optional<SysMicros> parseTimeOrDate(std::string_view text);

// "2006-01-02T15:04:05+00:00": whole seconds in UTC with the fixed "+00:00" suffix.
std::string formatUtc(SysSeconds t);

}  // namespace support
