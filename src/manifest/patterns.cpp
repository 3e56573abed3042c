#include "manifest/patterns.h"

#include <algorithm>

namespace manifest {

// Every rule is one or two character classes with a length bound. They are matched by hand: a
// regular expression engine costs more to enter than these take to check, and a large manifest
// checks thousands of names.

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
bool all(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// A first character of one class, then up to `maxRest` of another.
template <class First, class Rest>
bool headAndTail(std::string_view s, First first, Rest rest, std::size_t maxRest) {
  return !s.empty() && s.size() <= maxRest + 1 && first(s[0]) && all(s.substr(1), rest);
}

bool constantChar(char c) { return upper(c) || digit(c) || c == '_'; }

}  // namespace

// ^[a-z][a-z0-9-]{0,31}$
bool isSlug(std::string_view s) {
  return headAndTail(s, lower, [](char c) { return lower(c) || digit(c) || c == '-'; }, 31);
}

// ^-?\d+$
bool isIntegerText(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && all(s, digit);
}

// ^[A-Za-z]: at the start
bool startsWithDrive(std::string_view s) {
  return s.size() >= 2 && (upper(s[0]) || lower(s[0])) && s[1] == ':';
}

// ^[A-Z][A-Z0-9_]{0,63}$
bool isVariableName(std::string_view s) { return headAndTail(s, upper, constantChar, 63); }

// ^[A-Z][A-Z0-9_]{0,31}$
bool isAlias(std::string_view s) { return headAndTail(s, upper, constantChar, 31); }

// ^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$
bool isHostname(std::string_view s) {
  auto end = [](char c) { return lower(c) || digit(c); };
  return !s.empty() && end(s.front()) && end(s.back()) &&
         all(s, [&](char c) { return end(c) || c == '.' || c == '-'; });
}

// ^[A-Za-z0-9_+\-/]{1,64}$
bool isTimeZone(std::string_view s) {
  return !s.empty() && s.size() <= 64 && all(s, [](char c) {
    return upper(c) || lower(c) || digit(c) || c == '_' || c == '+' || c == '-' || c == '/';
  });
}

// ^[0-9*/,\-]+$
bool isCronFieldText(std::string_view s) {
  return !s.empty() &&
         all(s, [](char c) { return digit(c) || c == '*' || c == '/' || c == ',' || c == '-'; });
}

}  // namespace manifest
