// Members of a decoded JSON answer, as a test asks for them: a member that is missing fails the
// test at the line that asked, showing the document, instead of crashing the test binary on a
// null pointer, which would end every test after it as well.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "support/json.h"

namespace e2e {

// "a.b.c" for the path {"a", "b", "c"}, for messages.
inline std::string dottedPath(std::initializer_list<std::string_view> path) {
  std::string dotted;
  for (std::string_view key : path) {
    if (!dotted.empty()) dotted += '.';
    dotted += key;
  }
  return dotted;
}

// The member at `path` of `v`, one key per step, or nullptr after a test failure that names the
// path and shows `v` (a step is missing, or `v` is not an object there).
inline const support::Json* findRequired(const support::Json& v,
                                         std::initializer_list<std::string_view> path,
                                         const std::source_location& at) {
  const support::Json* cur = &v;
  for (std::string_view key : path)
    if (!(cur = cur->find(key))) break;
  if (!cur)
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "no member " << dottedPath(path) << " in "
        << support::encode(v).value_or("(a value that cannot be written)");
  return cur;
}

// The member at `path` of `v`; null after a test failure when it is missing.
inline const support::Json& required(const support::Json& v,
                                     std::initializer_list<std::string_view> path,
                                     std::source_location at = std::source_location::current()) {
  static const support::Json missing;
  const support::Json* found = findRequired(v, path, at);
  return found ? *found : missing;
}

// The string at `path` of `v`; "" after a test failure when it is missing or not a string.
inline std::string requiredText(const support::Json& v, std::initializer_list<std::string_view> path,
                                std::source_location at = std::source_location::current()) {
  const support::Json* found = findRequired(v, path, at);
  if (!found) return {};
  if (found->isString()) return found->asString();
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << dottedPath(path) << " is not a string: " << support::encode(*found).value_or("?");
  return {};
}

}  // namespace e2e
