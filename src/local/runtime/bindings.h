// The local channel through which worker processes use their bindings: an HTTP server on
// 127.0.0.1 that accepts a call only with the bearer token of a running process, and only for a
// binding that process's worker declares.
#pragma once

#include <expected>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "local/runtime/deployed.h"
#include "local/runtime/worker_data.h"
#include "support/json.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace local::runtime {

class Bindings {
 public:
  static std::expected<std::unique_ptr<Bindings>, std::string> start(const std::string& dataDir);
  WorkerData& data() { return *data_; }
  ~Bindings();

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // A process started with `token` for `worker` may now call its bindings.
  void grant(const std::string& token, const DeployedWorker& worker);
  void revoke(const std::string& token);
  // What each resource is deployed with (buckets: whether they keep deleted objects).
  void setResources(const std::vector<DeployedResource>& resources);
  // Called after a write changed a bucket: environment, bucket, and the change (event, key, ...).
  using BucketListener = std::function<void(std::int64_t, const std::string&, const support::Json&)>;
  void onBucketEvent(BucketListener f) { listener_ = std::move(f); }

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

  std::unique_ptr<WorkerData> data_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Grant> grants_;
  std::map<std::pair<std::int64_t, std::string>, bool> versioned_;
  BucketListener listener_;
};

}  // namespace local::runtime
