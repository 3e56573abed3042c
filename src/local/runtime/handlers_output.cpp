/*
 * Answers a request for a worker's output with a page of lines as JSON. The caller is
 * authenticated, then checked against the stack and the environment, and the stack must exist
 * before the query is parsed; the first failure ends the request. The reply's next_after is the
 * cursor to send as `after` for the next page.
 */
#include "local/runtime/handlers_output.h"

#include <charconv>

#include <fmt/format.h>

#include "local/auth.h"
#include "local/clock.h"
#include "local/handlers.h"
#include "local/request.h"
#include "local/stacks_store.h"

namespace local::runtime {
namespace {

constexpr std::int64_t kMaxLimit = 1000;

// A missing parameter gives the fallback, but an empty one is an error. from_chars must consume
// the whole value, so "12x" and "+5" fail, as does a number too large for 64 bits.
Expected<std::int64_t> numberParam(Call& c, std::string_view name, std::int64_t fallback,
                                   std::int64_t min, std::int64_t max) {
  auto v = c.query(name);
  if (!v) return fallback;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || ec != std::errc() || p != v->data() + v->size() || n < min || n > max)
    return std::unexpected(invalidField(
        std::string(name), fmt::format("{} must be a whole number from {} to {}.", name, min, max)));
  return n;
}

Expected<Reply> outputHandler(Call& c, const OutputLog& log) {
  auto p = authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1), environment = c.param(2), worker = c.param(3);
  if (auto r = allowStack(*p, slug, {"read", "deploy"}); !r) return std::unexpected(r.error());
  if (auto r = allowEnvironment(*p, environment); !r) return std::unexpected(r.error());
  if (auto s = requireStack(c.db, slug); !s) return std::unexpected(s.error());
  auto after = numberParam(c, "after", 0, 0, INT64_MAX);
  if (!after) return std::unexpected(after.error());
  auto limit = numberParam(c, "limit", 100, 1, kMaxLimit);
  if (!limit) return std::unexpected(limit.error());

  support::Array lines;
  // Starts at the caller's cursor, so an empty page hands the same position back: after=40 with
  // nothing newer gives next_after 40.
  std::int64_t last = *after;
  // The name must have the form of DeployedWorker::key(), under which lines are filed. A worker
  // without output gives an empty list, not an error.
  for (const auto& l : log.read(slug + "/" + environment + "/" + worker, *after,
                                static_cast<std::size_t>(*limit))) {
    support::Object o;
    o["seq"] = l.seq;
    o["time"] = formatTime(l.time);
    o["stream"] = l.stream;
    o["text"] = l.text;
    lines.emplace_back(std::move(o));
    last = l.seq;
  }
  support::Object out;
  out["lines"] = std::move(lines);
  out["next_after"] = last;
  return Reply{200, std::move(out)};
}

}  // namespace

// The route keeps a reference to the log, so the log must outlive the router.
void registerOutputRoutes(Router& router, const OutputLog& log) {
  router.get(std::string(kApiPrefix) + "/" + kSegment + "/environments/" + kSegment + "/workers/" +
                 kSegment + "/output",
             [&log](Call& c) { return outputHandler(c, log); });
}

}  // namespace local::runtime
