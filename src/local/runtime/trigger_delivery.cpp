/*
 * Carries bucket changes and queue messages to workers as HTTP POSTs to their local processes.
 * Changes are collected under a mutex by the threads that report them, and a delivery pass takes
 * the whole list at once before it turns to the queues. Both kinds of work go through the same
 * request method, but just the queue side uses the outcome, to settle which messages are done and
 * which come back. A pass runs its requests one after another on the calling thread, so a slow
 * handler delays those behind it.
 */
#include "local/runtime/trigger_delivery.h"

#include <httplib.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace local::runtime {
namespace {

// Bounded: a worker writing in a loop to a bucket that triggers itself cannot grow it forever.
constexpr std::size_t kMaxPendingChanges = 10000;
// Batches per queue and pass, so one busy queue cannot starve the others.
constexpr int kMaxRounds = 10;

// A missing field or one that is not a string reads as empty, so a malformed change does not stop
// the pass.
std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

}  // namespace

// Stores the change and returns, so the reporting thread does not wait for a handler. At the limit
// the new change is dropped and the older ones stay.
void TriggerDelivery::bucketChanged(std::int64_t environmentId, const std::string& bucket,
                                    const support::Json& change) {
  std::lock_guard lock(changesMu_);
  if (changes_.size() < kMaxPendingChanges) changes_.push_back({environmentId, bucket, change});
}

// A consumer whose queue is not in the table for its environment is skipped.
void TriggerDelivery::deliver(const std::vector<std::shared_ptr<Instance>>& instances,
                              const QueueTable& queues) {
  deliverBucketChanges(instances);
  for (const auto& inst : instances)
    for (const QueueConsumer& consumer : inst->spec.triggers.consumers)
      if (auto q = queues.find({inst->spec.environmentId, consumer.queue}); q != queues.end())
        drain(inst, consumer, q->second);
}

void TriggerDelivery::deliverBucketChanges(const std::vector<std::shared_ptr<Instance>>& instances) {
  std::deque<BucketChange> pending;
  {
    std::lock_guard lock(changesMu_);
    // Swapping keeps the lock short and bounds the pass: changes made by the handlers it triggers
    // land in the emptied list and wait for the next pass.
    pending.swap(changes_);
  }
  for (const auto& c : pending) {
    std::string type = text(c.change.find("event")), key = text(c.change.find("key"));
    for (const auto& inst : instances) {
      if (inst->spec.environmentId != c.environmentId) continue;
      // There is no break after a match, so a worker with two entries that want the same change
      // gets it twice. A failed delivery is not repeated, as the change has already left the list.
      for (const BucketEvents& wanted : inst->spec.triggers.bucketEvents) {
        if (wanted.bucket != c.bucket || !wanted.wants(type, key)) continue;
        support::Object event;
        event["type"] = type;
        event["bucket"] = c.bucket;
        event["key"] = key;
        if (const support::Json* old = c.change.find("old_key")) event["old_key"] = *old;
        (void)trigger(inst, "bucket", support::Json(std::move(event)));
      }
    }
  }
}

// Takes, delivers and settles one batch per round until nothing is handed out, the take fails or
// the rounds are used up. With a batch size of 5, one call handles at most 50 messages.
void TriggerDelivery::drain(const std::shared_ptr<Instance>& inst, const QueueConsumer& consumer,
                            const QueueSettings& queue) {
  std::int64_t env = inst->spec.environmentId;
  for (int round = 0; round < kMaxRounds; ++round) {
    // The settings are in seconds and the queue takes milliseconds: 30 becomes 30000.
    auto taken = data_.queueTake(env, consumer.queue, consumer.batchSize,
                                 consumer.maxWaitSeconds * 1000, queue.visibilitySeconds * 1000);
    if (!taken || taken->empty()) return;
    support::Array messages;
    for (const QueueMessage& m : *taken) {
      support::Object o;
      o["id"] = m.id;
      o["body"] = m.body;
      o["attempts"] = static_cast<long long>(m.attempts);
      o["timestamp"] = static_cast<long long>(m.timestamp);
      messages.emplace_back(std::move(o));
    }
    support::Object event;
    event["queue"] = consumer.queue;
    event["messages"] = std::move(messages);
    auto outcome = trigger(inst, "queue", support::Json(std::move(event)));
    std::set<std::string> acked, retried;
    // A failed request, or an outcome without a boolean "ok", counts as not ok. With no ids listed
    // either, the whole batch is then retried.
    const support::Json* okJson = outcome ? outcome->find("ok") : nullptr;
    bool ok = okJson && okJson->isBool() && okJson->asBool();
    if (outcome) {
      for (const char* k : {"acks", "retries"})
        if (const support::Json* ids = outcome->find(k); ids && ids->isArray())
          for (const auto& id : ids->asArray())
            if (id.isString()) (std::string(k) == "acks" ? acked : retried).insert(id.asString());
    }
    std::vector<std::string> acks, retries;
    // For messages a, b, c: "ok" true with retries [b] acknowledges a and c; "ok" false with acks
    // [a] retries b and c. An id in both lists is retried. Going over the taken messages also
    // ignores ids the worker names that were not in the batch.
    for (const QueueMessage& m : *taken) {
      // An explicit retry wins; otherwise a handler that returned acknowledges the whole batch.
      if (retried.contains(m.id) || (!acked.contains(m.id) && !ok)) retries.push_back(m.id);
      else acks.push_back(m.id);
    }
    auto dropped = data_.queueSettle(env, consumer.queue, acks, retries, queue.maxAttempts);
    if (dropped)
      for (const auto& id : *dropped)
        output_.append(inst->spec.key(), true,
                       fmt::format("Message {} of queue {} was dropped after {} attempts.", id,
                                   consumer.queue, queue.maxAttempts));
  }
}

// Each way to fail comes back as an error text, which drain() treats like a handler that did not
// succeed.
std::expected<support::Json, std::string> TriggerDelivery::trigger(const std::shared_ptr<Instance>& inst,
                                                                   const std::string& kind,
                                                                   const support::Json& event) {
  auto l = processes_.ensure(inst);
  if (!l) return std::unexpected(l.error());
  auto body = support::encode(event);
  if (!body) return std::unexpected("cannot encode the event");
  httplib::Client client("127.0.0.1", l->process->port());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::milliseconds(inst->spec.timeoutMs));
  // Port and token come from the same Live, so they belong to the same process.
  httplib::Headers headers = {{"x-vmr-harness", l->token}, {"x-vmr-trigger", kind}};
  auto r = client.Post("/", headers, *body, "application/json");
  if (!r) {
    // A failed read means the request was sent but no answer came in time, so the process is given
    // up. Other errors, such as a refused connection, leave it alone.
    if (r.error() == httplib::Error::Read) {
      abandon(*l);
      output_.append(inst->spec.key(), true,
                     fmt::format("The {} handler ran past the time limit of {} ms; the worker is "
                                 "restarted.",
                                 kind, inst->spec.timeoutMs));
      return std::unexpected("timed out");
    }
    return std::unexpected("the worker did not answer");
  }
  auto outcome = support::parseJson(r->body);
  // Success needs status 200 and a JSON object; callers can therefore look up fields without
  // checking the type first.
  if (r->status != 200 || !outcome || !outcome->isObject())
    return std::unexpected(fmt::format("the worker cannot take {} events", kind));
  return *outcome;
}

}  // namespace local::runtime
