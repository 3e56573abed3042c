// One HTTP attempt over libcurl. The transport keeps one easy handle inside one multi handle for
// the life of a client, so the connection pool survives from request to request, and it drives
// the transfer with curl_multi_poll so that cancelling the context ends it at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "api/proxy_choice.h"
#include "support/context.h"

namespace api {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;   // "Name: value" lines
  const std::string* body = nullptr;  // nullptr: the request has no body
  // How many bytes of an answer with this status to keep; reading stops beyond it.
  std::function<std::size_t(int status)> bodyLimit;
};

struct HttpOutcome {
  enum class Kind { answered, noAnswer, interrupted };
  Kind kind = Kind::noAnswer;
  Answer answer;            // when answered
  std::string retryAfter;   // the answer's Retry-After header, when it has one
  // Why there was no answer, or why reading it broke off; in plain words.
  std::string cause;
  bool permanent = false;   // trying again cannot help (see failure_cause.h)
};

// The host of an absolute http or https URL, with ":port" when the URL names a port; nothing
// when libcurl cannot parse the URL or the scheme is another one (no scheme is ever guessed).
std::optional<std::string> requestHost(const std::string& url);

class Transport {
 public:
  // Reads the proxy and certificate variables from the process environment, or from `env`.
  Transport();
  explicit Transport(EnvReader env);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  HttpOutcome perform(const support::Context& ctx, const HttpRequest& request);

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

}  // namespace api
