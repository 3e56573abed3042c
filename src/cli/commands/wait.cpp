/*
 * Turns the service's loosely shaped deployment answers into plain values and follows a deployment
 * by polling until it ends. Each round of the polling loop reads the deployment, fetches the
 * events after the highest sequence number in its EventLog, prints those the log has not seen, and
 * only then acts on the status. The log is the state carried between rounds: its highest number is
 * the starting point of the next fetch, and its set filters out repeats. The first service error
 * ends the loop; it is not retried here.
 */
#include "cli/commands/wait.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "api/answers.h"
#include "support/utf8.h"

namespace cli {

using support::Json;
using support::member;
using support::Object;

namespace {

// Pads by characters, not bytes, so a replacement character in a column does not shift it.
std::string padLeft(std::string text, std::size_t width) {
  std::size_t n = support::runeLen(text);
  // Text already wider than the column is kept whole rather than cut: with width 4, "7" becomes "
  // 7" and "12345" stays as it is.
  if (n < width) text.insert(0, width - n, ' ');
  return text;
}

std::string padRight(std::string text, std::size_t width) {
  std::size_t n = support::runeLen(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// Yields 0 for anything that is not a whole decimal number in the signed 64-bit range, so
// malformed text and a real 0 look the same to callers.
std::int64_t parseSeqText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Runs after one sign has been removed, so a second sign, a space or a decimal point is rejected
  // here: "+5" gives 5, "+-5" and "5.0" give 0.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Parsed as unsigned first so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= maxPositive ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude <= maxPositive) return -static_cast<std::int64_t>(magnitude);
  // The magnitude 9223372036854775808 has no positive signed counterpart, so it cannot be
  // converted and then negated like the others; the minimum is returned directly.
  return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : 0;
}

}  // namespace

bool isTerminalStatus(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

std::string scalarString(const Json* value) {
  if (value == nullptr || value->isNull()) return {};
  if (value->isString()) return value->asString();
  if (value->isNumber()) return value->numberText();
  return genericText(*value);
}

Result<FoundDeployment> deploymentFromPayload(const Json& answer) {
  Object payload = api::Map(answer);
  FoundDeployment found;
  const Json* nested = member(payload, "deployment");
  const Json* id = member(payload, "id");
  const Json* altID = member(payload, "deployment_id");
  // An empty "deployment" object does not count, so the search goes on to the ids: {"deployment":
  // {}, "deployment_id": 7} ends with the id "7".
  if (nested && nested->isObject() && !nested->asObject().empty()) {
    found.deployment = nested->asObject();
  } else if (id && !id->isNull()) {
    found.deployment = std::move(payload);
  } else if (altID && !altID->isNull()) {
    // altID points into payload, so the value is copied before payload is moved and before the
    // insertion below changes the object. The assignment also replaces an "id" that was present
    // but null.
    Json value = *altID;
    found.deployment = std::move(payload);
    found.deployment["id"] = std::move(value);
  } else {
    return std::unexpected(Failure(
        api::Error{0, "invalid_response", "The API did not return a deployment.", {}}));
  }
  found.id = scalarString(member(found.deployment, "id"));
  return found;
}

// More lenient than deploymentFromPayload: it never fails and does not ask for an id, since the
// polling loop already knows which deployment it requested.
Object deploymentOf(const Json& answer) {
  if (const Json* nested = answer.find("deployment"); nested) {
    Object inner = api::Map(*nested);
    if (!inner.empty()) return inner;
  }
  return api::Map(answer);
}

std::int64_t eventSeq(const Json* value) {
  if (value == nullptr) return 0;
  if (value->isInt()) return value->asInt();
  if (value->isString()) return parseSeqText(value->asString());
  // Reached by numbers that are not held as integers; one whose text has a decimal point, such as
  // 2.5, fails the digit check and counts as 0.
  if (value->isNumber()) return parseSeqText(value->numberText());
  return 0;
}

api::Result<support::Array> eventsSince(const support::Context& ctx, api::Client& client,
                                        std::string_view stack, std::string_view id,
                                        std::int64_t after) {
  support::Array collected;
  for (;;) {
    auto answer = client.DeploymentEvents(ctx, stack, id, after, eventPageSize);
    // An error on a later page discards the pages already collected, so the caller gets the
    // complete list or the error, never a part of it.
    if (!answer) return std::unexpected(std::move(answer.error()));
    support::Array page = api::List(*answer, "events");
    if (page.empty()) break;
    // Starting from `after` means the cursor cannot go backwards, even if a page holds only lower
    // or unreadable numbers.
    std::int64_t highest = after;
    for (auto& element : page) {
      if (!element.isObject()) continue;
      highest = std::max(highest, eventSeq(element.find("seq")));
      // Moving the element out leaves the size of the page unchanged, so the full-page check below
      // still counts everything received, including entries that were not objects.
      collected.push_back(std::move(element));
    }
    // A full page that did not move forward would only fetch the same page again.
    if (highest <= after || page.size() < static_cast<std::size_t>(eventPageSize)) break;
    // With 450 events numbered from 1 and `after` at 0, the requests start after 0, 200 and 400;
    // the last page has 50 entries and ends the loop. With exactly 400, the third page is empty
    // and ends it.
    after = highest;
  }
  return collected;
}

void printEvent(const Output& out, const Object& event) {
  // An absent number is shown as "-". format leaves text inside a list or object uncleaned, so the
  // result is cleaned again before padding, which must measure the final text.
  std::string seq = padLeft(clean(format(member(event, "seq"))), 4);
  // The level is service text like the message, so it is cleaned too.
  std::string level = clean(api::String(event, "level"));
  if (level.empty()) level = "info";
  std::string line = seq + "  " + padRight(std::move(level), 7) + "  " +
                     clean(api::String(event, "message")) + "\n";
  out.writeResult(line);
}

bool sleepCtx(const support::Context& ctx, std::chrono::nanoseconds d) { return ctx.sleep(d); }

bool EventLog::add(const Object& event) {
  std::int64_t seq = eventSeq(member(event, "seq"));
  // The sequence number alone identifies an event; an event whose number is already recorded is
  // reported as handled, whatever else it contains.
  if (!seen_.insert(seq).second) return false;
  highest_ = std::max(highest_, seq);
  return true;
}

Status waitFor(const support::Context& ctx, const Output& out, api::Client& client,
               std::string_view stack, std::string_view id) {
  return waitFor(ctx, out, client, stack, id, waitLimit);
}

Status waitFor(const support::Context& ctx, const Output& out, api::Client& client,
               std::string_view stack, std::string_view id, std::chrono::nanoseconds limit) {
  // The header lists the intervals in seconds, but a span of nanoseconds cannot view an array of
  // another duration type, so they are converted once. The array is static, so the span stays
  // valid.
  static const std::array<std::chrono::nanoseconds, pollIntervals.size()> waits = [] {
    std::array<std::chrono::nanoseconds, pollIntervals.size()> w{};
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = pollIntervals[i];
    return w;
  }();
  return waitFor(ctx, out, client, stack, id, limit, waits);
}

Status waitFor(const support::Context& ctx, const Output& out, api::Client& client,
               std::string_view stack, std::string_view id, std::chrono::nanoseconds limit,
               std::span<const std::chrono::nanoseconds> intervals) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the limit correct when the system time is changed during the wait.
  const auto deadline = Clock::now() + limit;
  EventLog log;
  std::size_t interval = 0;
  for (;;) {
    auto answer = client.GetDeployment(ctx, stack, id);
    if (!answer) return failed(std::move(answer.error()));
    Object deployment = deploymentOf(*answer);

    // Events are fetched after the status. In the other order, events recorded between the two
    // calls would be missed when that status turns out to be final, because no further round
    // follows.
    auto events = eventsSince(ctx, client, stack, id, log.highest());
    if (!events) return failed(std::move(events.error()));
    for (const auto& event : *events) {
      const Object& e = event.asObject();
      // The log is updated in JSON mode too, because the next fetch starts from its highest
      // number; only the printing is skipped, which leaves standard output to the single document.
      if (log.add(e) && !out.json) printEvent(out, e);
    }

    std::string status = api::String(deployment, "status");
    if (isTerminalStatus(status)) {
      if (out.json) {
        // A document that could not be written takes precedence over the status, so even a
        // succeeded deployment ends in an error here.
        if (auto printed = out.printJSON(Json(std::move(deployment))); !printed) return printed;
      } else if (status == "succeeded") {
        out.info("Deployment %s succeeded.", id);
      } else {
        out.errorf("Deployment %s %s.", id, status);
        if (std::string error = api::String(deployment, "error"); !error.empty())
          out.errorf("%s", error);
      }
      if (status == "succeeded") return {};
      // The outcome has already been shown, so the message is empty and only exit code 1 is passed
      // on.
      return std::unexpected(Failure(CliError{"", 1}));
    }

    const auto now = Clock::now();
    if (now >= deadline) return fail(3, "Timed out waiting for deployment %s.", id);
    // The last wait is cut to the time left: with 3 s to go and a 5 s interval it sleeps 3 s, then
    // polls once more before the time-out is reported. `intervals` must have at least one entry.
    auto wait = std::min<std::chrono::nanoseconds>(intervals[interval], deadline - now);
    if (!sleepCtx(ctx, wait)) return std::unexpected(Failure(support::Interrupted{}));
    if (interval + 1 < intervals.size()) ++interval;
  }
}

}  // namespace cli
