/*
 * Checks a JSON value's type before reading it and returns results by value, so callers cannot
 * tell a missing member from an empty one.
 */
#include "api/answers.h"

namespace api {

support::Array listUnder(const support::Json& value, std::span<const std::string_view> keys) {
  if (value.isArray()) return value.asArray();
  for (auto key : keys) {
    const support::Json* v = value.find(key);
    // A key holding another type does not end the search: {"stacks": null, "items": [1]} with keys
    // "stacks", "items" gives [1].
    if (v && v->isArray()) return v->asArray();
  }
  return {};
}

support::Object Map(const support::Json& value) {
  return value.isObject() ? value.asObject() : support::Object{};
}

std::string String(const support::Object& object, std::string_view key) {
  auto it = object.find(key);
  // The end test must come first, since an end iterator cannot be dereferenced.
  return it != object.end() && it->second.isString() ? it->second.asString() : std::string();
}

std::string String(const support::Json& object, std::string_view key) {
  return object.isObject() ? String(object.asObject(), key) : std::string();
}

}  // namespace api
