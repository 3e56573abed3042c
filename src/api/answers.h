// Lenient readers of service answers: a list may come bare or under a named key, an object may be
// missing, a member may have another type. None of them fails; a mismatch reads as empty.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "support/json.h"

namespace api {

// `value` itself when it is a list; else the list under the first of `keys` that holds one.
support::Array listUnder(const support::Json& value, std::span<const std::string_view> keys);

// List(answer) or List(answer, "events") or List(answer, "stacks", "items").
template <class... Keys>
support::Array List(const support::Json& value, const Keys&... keys) {
  const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
  return listUnder(value, names);
}

// `value` when it is an object, else an empty object.
support::Object Map(const support::Json& value);

// The text under `key` when it is a string, else "".
std::string String(const support::Json& object, std::string_view key);
std::string String(const support::Object& object, std::string_view key);

}  // namespace api
