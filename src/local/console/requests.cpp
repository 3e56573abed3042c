/*
 * Answers from the in-memory view of a RequestLog, looked up by a key made of the path's captures.
 */
#include "local/console/requests.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "local/console/places.h"

namespace local::console {
namespace {

// Stack, environment and worker joined as "STACK/ENV/WORKER"; both endpoints must build the same
// key.
std::string workerKey(http::Call& c) { return c.param(1) + "/" + c.param(2) + "/" + c.param(3); }

}  // namespace

Expected<http::Reply> requests(http::Call& c, const runtime::RequestLog& log) {
  return http::Reply{200, runtime::requestListJson(log, workerKey(c), log.bounds().perWorker)};
}

Expected<http::Reply> request(http::Call& c, const runtime::RequestLog& log) {
  const std::string text = c.param(4);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // An id that is not wholly a number, such as "12x", or that overflows is treated like one no
  // longer kept: both answer 404.
  auto record = ec == std::errc() && end == text.data() + text.size() ? log.find(workerKey(c), id) : std::nullopt;
  if (!record) return std::unexpected(notFound(fmt::format("The worker keeps no request {}; the oldest go first.", text)));
  http::Reply reply{200, support::Object{}};
  reply.body.asObject()["request"] = runtime::recordJson(*record, true);
  return reply;
}

}  // namespace local::console
