// Trigger delivery: work that reaches workers outside HTTP traffic. Batches of queue messages
// go to their consumers and bucket changes to the event triggers that want them, each as an
// internal request to the worker's process; the runtime's queue thread calls `deliver`.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local/runtime/instance.h"
#include "local/runtime/output_log.h"
#include "local/runtime/processes.h"
#include "local/runtime/triggers.h"
#include "local/runtime/worker_data.h"
#include "support/json.h"

namespace local::runtime {

class TriggerDelivery {
 public:
  TriggerDelivery(Processes& processes, WorkerData& data, OutputLog& output)
      : processes_(processes), data_(data), output_(output) {}

  // A binding changed a bucket (called on the bindings channel's threads).
  void bucketChanged(std::int64_t environmentId, const std::string& bucket, const support::Json& change);
  // One pass: the bucket changes so far, then the waiting messages of every consumer.
  void deliver(const std::vector<std::shared_ptr<Instance>>& instances, const QueueTable& queues);

 private:
  struct BucketChange {
    std::int64_t environmentId;
    std::string bucket;
    support::Json change;
  };
  void deliverBucketChanges(const std::vector<std::shared_ptr<Instance>>& instances);
  void drain(const std::shared_ptr<Instance>& inst, const QueueConsumer& consumer, const QueueSettings& queue);
  // Delivers one event (an internal request) and returns the harness's outcome.
  std::expected<support::Json, std::string> trigger(const std::shared_ptr<Instance>& inst,
                                                    const std::string& kind, const support::Json& event);

  Processes& processes_;
  WorkerData& data_;
  OutputLog& output_;
  std::mutex changesMu_;
  std::deque<BucketChange> changes_;
};

}  // namespace local::runtime
