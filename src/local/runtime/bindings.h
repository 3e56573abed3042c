// What worker processes call their bindings through: a channel of its own for each process
// (channel.h), made as the process starts and closed when it ends or its instance is retired.
// The channel is the grant: it opens only the bindings its worker declares.
#pragma once

#include <expected>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "local/runtime/channel.h"
#include "local/runtime/deployed.h"
#include "local/runtime/request_log.h"
#include "local/runtime/worker_data.h"
#include "support/json.h"

namespace local::runtime {

// A channel made for one process: `processEnd` becomes the process's descriptor 3.
struct ProcessChannel {
  std::uint64_t id = 0;
  support::UniqueFd processEnd;
};

class Bindings {
 public:
  static std::expected<std::unique_ptr<Bindings>, std::string> start(const std::string& dataDir);
  WorkerData& data() { return *data_; }
  ~Bindings();

  // The calls of one process run side by side up to this many; more wait in its own queue.
  static constexpr int kCallsAtOnce = 8;
  // A call carries at most one value in base64 (a third larger than its bytes) and some JSON;
  // a process that sends a larger frame has its channel closed.
  static constexpr std::size_t kMaxCallBytes = WorkerData::kMaxValueBytes / 3 * 4 + 1024 * 1024;

  // A channel for a process about to start for `worker`: its calls reach that worker's bindings.
  std::expected<ProcessChannel, std::string> open(const DeployedWorker& worker);
  // The process's calls are refused from now on, and its channel closes.
  void close(std::uint64_t channel);
  // What each resource is deployed with (buckets: whether they keep deleted objects).
  void setResources(const std::vector<DeployedResource>& resources);
  // Called after a write changed a bucket: environment, bucket, and the change (event, key, ...).
  using BucketListener = std::function<void(std::int64_t, const std::string&, const support::Json&)>;
  void onBucketEvent(BucketListener f) { listener_ = std::move(f); }
  // Whether a worker of this vmr-local answers at a host name: a worker's fetch of such a name
  // ("net/lookup") goes to the apps port on 127.0.0.1, as the name's own DNS would send it to
  // the platform. Set before any process starts.
  using HostCheck = std::function<bool(const std::string&)>;
  void answerLookupsWith(HostCheck f) { answersAt_ = std::move(f); }
  // Where each call is recorded with the request it serves, and where the harness's traces of a
  // request (trace/answer, trace/fetch) go. Set before any process starts.
  void recordRequestsIn(RequestLog* log) { requests_ = log; }

 private:
  Bindings() = default;
  struct Grant {
    std::int64_t environmentId = 0;
    std::string worker;
    int timeoutMs = 0;  // the worker's timeout_ms, which bounds its statements
    std::vector<Binding> bindings;
    std::map<std::string, std::string> producers;  // queue name by alias
  };
  // The answer to one call; a database call's comes as its JSON text in `encoded` instead.
  support::Json dispatch(const std::string& op, const Grant& g, const support::Json& body, int& status,
                         std::string& encoded);
  // A call as the process sent it, recorded when it serves a request.
  ChannelAnswer serve(const std::string& op, const Grant& g, const support::Json& call);
  // A trace of the harness: what a request answered, or one of its outbound fetches.
  void trace(const std::string& op, const Grant& g, const support::Json& call);

  std::unique_ptr<WorkerData> data_;
  std::mutex mu_;
  std::map<std::pair<std::int64_t, std::string>, bool> versioned_;
  BucketListener listener_;
  HostCheck answersAt_;
  RequestLog* requests_ = nullptr;
  std::mutex channelsMu_;
  std::uint64_t lastChannel_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Channel>> channels_;
  std::vector<std::unique_ptr<Channel>> closing_;  // closed, their threads ending
};

}  // namespace local::runtime
