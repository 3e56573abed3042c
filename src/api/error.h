// The service client's error record and result types.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "support/context.h"
#include "support/json.h"

namespace api {

struct Error {
  int status = 0;          // HTTP status; 0 when no usable answer was obtained
  std::string code;        // the service's code, or network_error / invalid_response / ...
  std::string message;     // one line for the user
  support::Object payload; // the decoded error body of an HTTP error (may be empty)
  // Why no usable answer came (connection refused, an untrusted certificate, ...): one plain
  // line shown under the message; empty for the service's own errors.
  std::string detail = {};

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

// A request ends in the service's (or the client's own) error, or in the context's cancellation.
using Failure = std::variant<Error, support::Interrupted>;

template <class T>
using Result = std::expected<T, Failure>;

}  // namespace api
