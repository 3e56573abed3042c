/*
 * Checks and reads single fields of a manifest's JSON maps. The validate functions accept an
 * absent key and report a bad value to the ProblemList instead of stopping, so one pass can gather
 * several problems. The readers intOr, boolOr and asString report nothing and fall back on a wrong
 * type, so a mistake shows up only if a validator also looks at the field.
 */
#include "manifest/checks.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "manifest/patterns.h"
#include "support/utf8.h"

namespace manifest {

using support::Json;
using support::member;
using support::Object;

std::optional<std::int64_t> coerceInt(const Json& value) {
  if (value.isInt()) return value.asInt();
  if (value.isUint()) {
    // 2^63 is the first unsigned value that a signed 64-bit integer cannot hold.
    if (value.asUint() < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(value.asUint());
    return std::nullopt;
  }
  if (!value.isString()) return std::nullopt;
  std::string_view s = support::trimSpace(value.asString());
  auto len = support::runeLen(s);
  // Eighteen digits always fit, since the largest 64-bit signed value has nineteen.
  if (len < 1 || len > 18 || !isIntegerText(s)) return std::nullopt;
  std::int64_t out = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// Differs from coerceInt: 1.0 is accepted here, the string "1" is not.
bool versionIsOne(const Json& value) {
  if (value.isInt()) return value.asInt() == 1;
  if (value.isUint()) return value.asUint() == 1;
  if (value.isDouble()) return value.asDouble() == 1.0;
  return false;
}

// Both bounds are inclusive, and text is judged by its number: "5" passes for 1 to 10.
void validateBoundedInt(const Object& map, std::string_view key, const std::string& path,
                        std::int64_t min, std::int64_t max, ProblemList& problems) {
  const Json* v = member(map, key);
  if (!v) return;
  auto n = coerceInt(*v);
  if (!n) {
    problems.invalid(path, fmt::format("{} must be a number.", key));
  } else if (*n < min || *n > max) {
    problems.invalid(path, fmt::format("{} must be between {} and {}.", key, min, max));
  }
}

void validateMinInt(const Object& map, std::string_view key, const std::string& path,
                    std::int64_t min, ProblemList& problems) {
  const Json* v = member(map, key);
  if (!v) return;
  auto n = coerceInt(*v);
  if (!n) {
    problems.invalid(path, fmt::format("{} must be a number.", key));
  } else if (*n < min) {
    problems.invalid(path, fmt::format("{} must be at least {}.", key, min));
  }
}

void validateEnumInt(const Object& map, std::string_view key, const std::string& path,
                     const std::vector<std::int64_t>& allowed, ProblemList& problems) {
  const Json* v = member(map, key);
  if (!v) return;
  auto n = coerceInt(*v);
  // The test of n comes first because *n may not be read when it is empty.
  if (!n || !containsInt(allowed, *n))
    problems.invalid(path, fmt::format("{} must be one of {}.", key, fmt::join(allowed, ", ")));
}

void validateBool(const Object& map, std::string_view key, const std::string& path,
                  ProblemList& problems) {
  const Json* v = member(map, key);
  if (v && !v->isBool()) problems.invalid(path, fmt::format("{} must be true or false.", key));
}

// An absent, null or blank name gives null without a problem, while another type gives null with
// one.
Json cleanName(const Json* value, const std::string& path, ProblemList& problems) {
  if (!value || value->isNull()) return nullptr;
  if (!value->isString()) {
    problems.invalid(path, "Name must be a string.");
    return nullptr;
  }
  std::string name = collapseSpace(value->asString());
  if (name.empty()) return nullptr;
  if (support::runeLen(name) <= 63) return name;
  // An overlong name is reported and still returned, cut to 63 characters counted as runes rather
  // than bytes, so the cut does not split a multi-byte character.
  problems.add("size_limit", path, "Name must be 63 characters or fewer.");
  return std::string(support::prefixRunes(name, 63));
}

// No range is checked here; text such as "7" counts as 7, as in the validators.
std::int64_t intOr(const Json* value, std::int64_t fallback) {
  if (!value) return fallback;
  return coerceInt(*value).value_or(fallback);
}

bool boolOr(const Json* value, bool fallback) {
  return value && value->isBool() ? value->asBool() : fallback;
}

std::string asString(const Json* value) {
  return value && value->isString() ? value->asString() : std::string();
}

bool isStringValue(const Json* value) { return value && value->isString(); }

// A null pointer or a value that is not a string counts as not listed.
bool containsString(std::initializer_list<std::string_view> list, const Json* value) {
  if (!isStringValue(value)) return false;
  return std::find(list.begin(), list.end(), std::string_view(value->asString())) != list.end();
}

bool containsInt(const std::vector<std::int64_t>& list, std::int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Leading and trailing space goes too: "  my   app " becomes "my app".
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (auto piece : support::fields(s)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Index 2 under "a.b" gives "a.b.2" here and "a.b[2]" from bracketIndex.
std::string dotIndex(const std::string& path, std::size_t i) { return fmt::format("{}.{}", path, i); }

std::string bracketIndex(const std::string& path, std::size_t i) {
  return fmt::format("{}[{}]", path, i);
}

}  // namespace manifest
