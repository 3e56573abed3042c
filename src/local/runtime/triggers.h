// A worker's triggers as typed records, read once from the normalised manifest: the queues it
// consumes or sends to, and the bucket changes it wants; and the settings of the queues. Schedules and intervals run inside the
// harness, which gets the whole list as it was deployed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"

namespace local::runtime {

// A queue trigger whose mode is not "send": its worker takes batches of messages.
struct QueueConsumer {
  std::string queue;
  std::int64_t batchSize = 10;      // 1 to 100
  std::int64_t maxWaitSeconds = 5;  // 0 to 3600
};

// A queue trigger whose mode is not "consume": its worker sends to `queue` as `alias`.
struct QueueProducer {
  std::string alias;
  std::string queue;
};

// An event trigger: changes of `bucket` under `prefix` whose event is one of `events`.
struct BucketEvents {
  std::string bucket;
  std::string prefix;
  std::set<std::string> events;

  bool wants(const std::string& event, const std::string& key) const {
    return events.contains(event) && key.starts_with(prefix);
  }
};

struct Triggers {
  support::Array all;  // as normalised, for the harness
  std::vector<QueueConsumer> consumers;
  std::vector<QueueProducer> producers;
  std::vector<BucketEvents> bucketEvents;

  bool empty() const { return all.empty(); }
};

Triggers readTriggers(const support::Array& triggers);

// How a queue resource hands out its messages, from its normalised configuration.
struct QueueSettings {
  std::int64_t visibilitySeconds = 30;  // at least 1
  std::int64_t maxAttempts = 5;         // at least 1
};
QueueSettings readQueueSettings(const support::Json& config);

// Queue settings by environment and queue name.
using QueueTable = std::map<std::pair<std::int64_t, std::string>, QueueSettings>;

}  // namespace local::runtime
