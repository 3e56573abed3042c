// Small operations shared by the manifest validators and normalisers: integer coercion, the
// version test, the key order of maps, integer and boolean field checks and display names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {

// The integer a value stands for: any signed integer, an unsigned one below 2^63, or a text that
// trimmed is 1 to 18 characters of "-?digits". Floating-point numbers never count.
std::optional<std::int64_t> coerceInt(const support::Json& value);

// True for an integer of either width or a floating-point number equal to 1.
bool versionIsOne(const support::Json& value);

// The keys of any map in ascending byte order. Every walk whose order can show in issues or
// output goes through here, so results never depend on how a map happens to be stored.
template <class Map>
std::vector<std::string> sortedKeys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.emplace_back(entry.first);
  // std::string compares as unsigned bytes; a support::Object already walks in that order.
  if constexpr (!std::is_same_v<Map, support::Object>) std::sort(keys.begin(), keys.end());
  return keys;
}

// Field checks on `map[key]`; each does nothing when the key is absent and records at most one
// "manifest_invalid" issue at `path`, naming the key.
void validateBoundedInt(const support::Object& map, std::string_view key, const std::string& path,
                        std::int64_t min, std::int64_t max, ProblemList& problems);
void validateMinInt(const support::Object& map, std::string_view key, const std::string& path,
                    std::int64_t min, ProblemList& problems);
void validateEnumInt(const support::Object& map, std::string_view key, const std::string& path,
                     const std::vector<std::int64_t>& allowed, ProblemList& problems);
void validateBool(const support::Object& map, std::string_view key, const std::string& path,
                  ProblemList& problems);

// The optional display name of a resource: white space runs collapsed, at most 63 characters;
// a text or null.
support::Json cleanName(const support::Json* value, const std::string& path, ProblemList& problems);

// Fallback readers used wherever a normaliser takes a default for a missing or mistyped value.
std::int64_t intOr(const support::Json* value, std::int64_t fallback);
bool boolOr(const support::Json* value, bool fallback);
// The text of a string value, empty otherwise.
std::string asString(const support::Json* value);

bool isStringValue(const support::Json* value);
bool containsString(std::initializer_list<std::string_view> list, const support::Json* value);
bool containsInt(const std::vector<std::int64_t>& list, std::int64_t v);

// Splits at runs of white space and joins the pieces with single blanks.
std::string collapseSpace(std::string_view s);

// Index paths: "a.b.3" in the schema stage, "a.b[3]" in the later stages.
std::string dotIndex(const std::string& path, std::size_t i);
std::string bracketIndex(const std::string& path, std::size_t i);

}  // namespace manifest
