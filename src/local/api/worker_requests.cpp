/*
 * Answers the list of a worker's kept requests, and one of them by id, from the RequestLog under
 * the key readableWorker gives.
 */
#include "local/api/worker_requests.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "local/api/worker_path.h"
#include "local/http/request.h"

namespace local::api {

Expected<http::Reply> workerRequests(http::Call& c, const runtime::RequestLog& log) {
  auto key = readableWorker(c);
  if (!key) return std::unexpected(key.error());
  // The log's bound per worker is both the largest limit and the default, so leaving `limit` out
  // asks for as many as the log may keep.
  auto limit = http::queryInt(c, "limit", 1, static_cast<std::int64_t>(log.bounds().perWorker),
                              static_cast<std::int64_t>(log.bounds().perWorker));
  if (!limit) return std::unexpected(limit.error());
  return http::Reply{200, runtime::requestListJson(log, *key, static_cast<std::size_t>(*limit))};
}

Expected<http::Reply> workerRequest(http::Call& c, const runtime::RequestLog& log) {
  auto key = readableWorker(c);
  if (!key) return std::unexpected(key.error());
  const std::string text = c.param(4);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The id must be the whole text: "12x" stops the parse at the x, and an empty or overflowing
  // number sets `ec`. Both end in the same 404 as an id the log does not find.
  auto record = ec == std::errc() && end == text.data() + text.size() ? log.find(*key, id) : std::nullopt;
  if (!record)
    return std::unexpected(ServiceError{404, "not_found",
                                        fmt::format("The worker has no request {} kept (the oldest go first).", text),
                                        {}});
  http::Reply reply{200, support::Object{}};
  reply.body.asObject()["request"] = runtime::recordJson(*record, true);
  return reply;
}

}  // namespace local::api
