// GET .../environments/ENV/workers/WORKER/output?after=N&limit=M: what a worker wrote.
#include <cstdint>

#include "local/api/endpoints.h"
#include "local/api/worker_path.h"
#include "local/http/request.h"
#include "local/runtime/output_log.h"
#include "local/store/unix_time.h"

namespace local::api {
namespace {

// Bounds how many lines one answer builds in memory; a client that wants more asks again with the
// `next_after` it was given.
constexpr std::int64_t kMaxLimit = 1000;

}  // namespace

Expected<Reply> workerOutput(Call& c, const runtime::OutputLog& log) {
  // Access is settled first, so a caller who may not read the worker gets that error before any
  // about its query parameters.
  auto key = readableWorker(c);
  if (!key) return std::unexpected(key.error());
  auto after = http::queryInt(c, "after", 0, INT64_MAX, 0);
  if (!after) return std::unexpected(after.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxLimit, 100);
  if (!limit) return std::unexpected(limit.error());

  support::Array lines;
  // Starts at the caller's own `after`, so an answer without lines hands the same position back
  // and the client can poll with it again.
  std::int64_t last = *after;
  for (const auto& l : log.read(*key, *after,
                                static_cast<std::size_t>(*limit))) {
    support::Object o;
    o["seq"] = l.seq;
    o["time"] = store::formatTime(l.time);
    o["stream"] = l.stream;
    o["text"] = l.text;
    // Colour and style sequences stay in the text; a reader shows them or drops them.
    if (l.styled) o["styled"] = true;
    lines.emplace_back(std::move(o));
    last = l.seq;
  }
  support::Object out;
  out["lines"] = std::move(lines);
  out["next_after"] = last;
  return Reply{200, std::move(out)};
}

}  // namespace local::api
