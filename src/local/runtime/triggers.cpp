/*
 * Turns the JSON trigger list into typed consumer, producer and bucket event records, and keeps
 * the whole list beside them. A queue or event trigger is picked out by its type; one of another
 * type stays only in that list. Numbers go through one helper that supplies a default, and the
 * caller then forces them into range.
 */
#include "local/runtime/triggers.h"

#include <algorithm>
#include <charconv>

namespace local::runtime {
namespace {

std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

// The leading whole number of a count; `fallback` when there is none.
std::int64_t count(const support::Json* v, std::int64_t fallback) {
  if (v && v->isInt()) return v->asInt();
  if (v && v->isNumberText()) {
    std::int64_t n = 0;
    const std::string& t = v->asNumberText().text;
    // Parsing stops at the first character that is no digit, so "7.9" gives 7; text too large for
    // 64 bits gives the fallback.
    if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n); ec == std::errc()) return n;
  }
  return fallback;
}

}  // namespace

Triggers readTriggers(const support::Array& triggers) {
  Triggers out;
  out.all = triggers;
  for (const auto& t : triggers) {
    const support::Json* type = t.find("type");
    if (!type || !type->isString()) continue;
    if (type->asString() == "queue") {
      const support::Json* mode = t.find("mode");
      if (!mode || !mode->isString()) continue;
      const support::Json* ref = t.find("ref");
      const support::Json* alias = t.find("alias");
      // A mode that is neither "consume" nor "send" passes both tests, so one trigger can yield a
      // producer and a consumer.
      if (mode->asString() != "consume" && alias && alias->isString() && ref && ref->isString())
        out.producers.push_back({alias->asString(), ref->asString()});
      if (mode->asString() != "send" && ref && ref->isString())
        out.consumers.push_back({ref->asString(),
                                 std::clamp<std::int64_t>(count(t.find("batch_size"), 10), 1, 100),
                                 std::clamp<std::int64_t>(count(t.find("max_wait_seconds"), 5), 0, 3600)});
    } else if (type->asString() == "event") {
      // Without an events array the set stays empty and wants() matches nothing, whereas an empty
      // prefix matches every key.
      BucketEvents e{text(t.find("ref")), text(t.find("prefix")), {}};
      if (const support::Json* events = t.find("events"); events && events->isArray())
        for (const auto& name : events->asArray())
          if (name.isString()) e.events.insert(name.asString());
      out.bucketEvents.push_back(std::move(e));
    }
  }
  return out;
}

QueueSettings readQueueSettings(const support::Json& config) {
  return QueueSettings{std::max<std::int64_t>(count(config.find("visibility_seconds"), 30), 1),
                       std::max<std::int64_t>(count(config.find("max_attempts"), 5), 1)};
}

}  // namespace local::runtime
