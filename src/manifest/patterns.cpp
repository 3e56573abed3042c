#include "manifest/patterns.h"

#include <re2/re2.h>

namespace manifest {

namespace {

// RE2's "$" matches only at the very end of the text (no allowance for a trailing newline), and
// FullMatch anchors both ends anyway, so the patterns keep their written anchors harmlessly.
bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

}  // namespace

bool isSlug(std::string_view s) {
  static const RE2 re("^[a-z][a-z0-9-]{0,31}$");
  return full(re, s);
}

bool isIntegerText(std::string_view s) {
  static const RE2 re(R"(^-?\d+$)");
  return full(re, s);
}

bool startsWithDrive(std::string_view s) {
  static const RE2 re("^[A-Za-z]:");
  return RE2::PartialMatch(s, re);
}

bool isVariableName(std::string_view s) {
  static const RE2 re("^[A-Z][A-Z0-9_]{0,63}$");
  return full(re, s);
}

bool isAlias(std::string_view s) {
  static const RE2 re("^[A-Z][A-Z0-9_]{0,31}$");
  return full(re, s);
}

bool isHostname(std::string_view s) {
  static const RE2 re("^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$");
  return full(re, s);
}

bool isTimeZone(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z0-9_+\-/]{1,64}$)");
  return full(re, s);
}

bool isCronFieldText(std::string_view s) {
  static const RE2 re(R"(^[0-9*/,\-]+$)");
  return full(re, s);
}

}  // namespace manifest
