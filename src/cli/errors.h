// The error values that command handlers return. `handle` is the only place that turns them
// into text and an exit code.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <fmt/printf.h>

#include "api/error.h"
#include "manifest/error.h"
#include "support/context.h"

namespace cli {

// An error that carries its own exit code; an empty message prints nothing.
struct CliError {
  std::string message;
  int code = 1;
  bool operator==(const CliError&) const = default;
};

// Any other error: its text is printed, exit code 1.
struct PlainError {
  std::string message;
  bool operator==(const PlainError&) const = default;
};

using Failure = std::variant<support::Interrupted, manifest::Error, api::Error, CliError, PlainError>;

// What a handler returns: nothing on success.
using Status = std::expected<void, Failure>;

template <class T>
using Result = std::expected<T, Failure>;

inline Failure toFailure(api::Failure f) {
  if (auto* e = std::get_if<api::Error>(&f)) return std::move(*e);
  return support::Interrupted{};
}

// A failed service call as a handler's error value.
inline std::unexpected<Failure> failed(api::Failure f) { return std::unexpected(toFailure(std::move(f))); }

// Builds a CliError from printf-style format and arguments.
template <class... Args>
std::unexpected<Failure> fail(int code, const char* format, const Args&... args) {
  return std::unexpected<Failure>(CliError{fmt::sprintf(format, args...), code});
}

}  // namespace cli
