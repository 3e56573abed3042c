// GET .../environments/ENV/output?after=N&limit=M: what every worker of the environment wrote,
// oldest first, read on with one cursor. Each line carries its worker's own sequence number, so
// the page sees where older lines were dropped (a gap, or a first line past 1).
#include "local/console/endpoints.h"
#include "local/http/request.h"
#include "local/store/unix_time.h"

namespace local::console {
namespace {

constexpr std::int64_t kMaxLimit = 1000;

}  // namespace

Expected<Reply> output(Call& c, const runtime::OutputLog& log) {
  auto after = http::queryInt(c, "after", 0, INT64_MAX, 0);
  if (!after) return std::unexpected(after.error());
  auto limit = http::queryInt(c, "limit", 1, kMaxLimit, 500);
  if (!limit) return std::unexpected(limit.error());
  // An environment that has not run yet has no lines, which is what its page shows.
  std::string prefix = c.param(1) + "/" + c.param(2) + "/";
  support::Array lines;
  std::int64_t last = *after;
  for (const auto& [worker, l] : log.readAll(prefix, *after, static_cast<std::size_t>(*limit))) {
    support::Object o;
    o["id"] = l.id;
    o["worker"] = worker.substr(prefix.size());
    o["time"] = store::formatTime(l.time);
    o["stream"] = l.stream;
    o["seq"] = l.seq;
    o["text"] = l.text;
    // Colour sequences stay in the text; the page draws them as styles.
    if (l.styled) o["styled"] = true;
    lines.emplace_back(std::move(o));
    last = l.id;
  }
  support::Object out;
  out["lines"] = std::move(lines);
  out["next_after"] = last;
  return Reply{200, std::move(out)};
}

}  // namespace local::console
