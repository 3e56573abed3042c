#include "api/client.h"

#include <fmt/format.h>

#include "api/failure_cause.h"
#include "api/transport.h"
#include "support/curl_api.h"

namespace api {

namespace {

// Header values must not carry line breaks or other control bytes (tab aside): one would end
// the header and let the rest of a token or key be read as headers of its own.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::unexpected<Failure> fail(int status, std::string code, std::string message) {
  return std::unexpected(Failure{Error{status, std::move(code), std::move(message), {}}});
}

std::unexpected<Failure> interrupted() { return std::unexpected(Failure{support::Interrupted{}}); }

}  // namespace

Client::Client(std::string_view origin, std::string token, std::string version)
    : token_(std::move(token)), version_(std::move(version)), http_(std::make_unique<Transport>()) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  baseURL_ = origin;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string Client::url(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out = baseURL_;
  out += apiPrefix;
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  return out;
}

Result<support::Json> Client::send(const support::Context& ctx, std::string_view method,
                                   std::string_view path, const Query& query,
                                   const support::Json* body, std::string_view idempotencyKey) {
  std::string target = url(path);
  if (auto q = encodeQuery(query); !q.empty()) target += "?" + q;

  // Encoded once; every attempt sends these same bytes.
  std::string encoded;
  if (body) {
    auto e = support::encode(*body, {.escapeHtml = true});
    if (!e) return fail(0, "invalid_json", "Could not encode the request.");
    encoded = std::move(*e);
  }

  if (!support::curlAvailable()) {
    Error e{0, "network_error", fmt::format("Could not reach {}.", baseURL_), {}};
    e.detail = missingLibraryCause().text;
    return std::unexpected(Failure{std::move(e)});
  }
  auto host = requestHost(target);
  if (!host || !validHeaderValue(token_) || !validHeaderValue(version_) ||
      !validHeaderValue(idempotencyKey))
    return fail(0, "network_error", "Could not build the request.");

  HttpRequest request;
  request.method = method;
  request.url = target;
  request.body = body ? &encoded : nullptr;
  request.headers = {"Authorization: Bearer " + token_, "Accept: application/json",
                     "User-Agent: velmora-deploy/" + version_};
  if (body) request.headers.push_back("Content-Type: application/json");
  if (!idempotencyKey.empty())
    request.headers.push_back("Idempotency-Key: " + std::string(idempotencyKey));

  // Repeating a keyless POST after a lost answer or a 503 could do its work twice; a 429 says
  // the work was refused, so that is retried for every request.
  const bool eligible = !(method == "POST" && idempotencyKey.empty());
  int attempt = 1;
  auto willRetry = [&](int status) {
    return attempt < maxAttempts && retryableStatus(status) && (status != 503 || eligible);
  };
  // An answer that is about to be retried is only drained (so that the connection can be kept).
  request.bodyLimit = [&](int status) { return willRetry(status) ? drainBytes : maxAnswerBytes; };

  std::string cause;  // of the last attempt that got no answer
  for (; attempt <= maxAttempts; ++attempt) {
    HttpOutcome outcome = http_->perform(ctx, request);
    cause = outcome.cause;
    switch (outcome.kind) {
      case HttpOutcome::Kind::interrupted:
        return interrupted();
      case HttpOutcome::Kind::noAnswer:
        if (ctx.cancelled()) return interrupted();
        if (attempt == maxAttempts || !eligible || outcome.permanent) break;
        if (!ctx.sleep(backoff(attempt))) return interrupted();
        continue;
      case HttpOutcome::Kind::answered: {
        if (!willRetry(outcome.answer.status)) {
          auto parsed = parse(outcome.answer, *host);
          if (!parsed) {
            if (outcome.answer.readFailed) parsed.error().detail = outcome.cause;
            return std::unexpected(Failure{std::move(parsed.error())});
          }
          return std::move(*parsed);
        }
        auto asked = retryAfter(outcome.retryAfter);
        if (!ctx.sleep(asked ? *asked : backoff(attempt))) return interrupted();
        continue;
      }
    }
    break;
  }
  Error e{0, "network_error", fmt::format("Could not reach {}.", baseURL_), {}};
  e.detail = std::move(cause);
  return std::unexpected(Failure{std::move(e)});
}

Result<support::Json> Client::Get(const support::Context& ctx, std::string_view path,
                                  const Query& query) {
  return send(ctx, "GET", path, query, nullptr, {});
}

Result<support::Json> Client::Send(const support::Context& ctx, std::string_view method,
                                   std::string_view path, const support::Json* body,
                                   std::string_view idempotencyKey) {
  return send(ctx, method, path, {}, body, idempotencyKey);
}

}  // namespace api
