// vmr-local as a local runtime: runs each worker an environment runs now in its own node process
// and serves their traffic on the apps port (127.0.0.1 only), routed by the Host header. It
// follows the store: after a deployment ends (or a destroy), the next sync starts the new code,
// switches traffic to it and lets the old process finish what it is answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/crypto/secret_box.h"
#include "local/runtime/deployed.h"
#include "local/runtime/output_log.h"
#include "local/runtime/worker_process.h"
#include "local/store/db.h"

namespace httplib {
class Client;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace local::runtime {

struct RuntimeOptions {
  int appsPort = 8788;  // 0 picks a free port
  std::string dataDir;
  std::string harness;  // empty: found next to the executable
  std::string node = "node";
  std::chrono::milliseconds syncEvery{300};
  // Schedule and interval triggers see time pass this many times faster than it does.
  int clockScale = 1;
};

class Bindings;

// One deployed worker in one version; its process starts on the first need and is replaced when
// it dies or runs past its time limit.
struct Instance {
  DeployedWorker spec;
  std::string folder;  // holds worker.mjs; removed with the instance
  std::mutex mu;
  std::shared_ptr<WorkerProcess> process;
  std::string token;  // of the current process
  // Kept-alive connections to the current process, reused by traffic one request at a time.
  std::mutex idleMu;
  std::vector<std::pair<std::shared_ptr<WorkerProcess>, std::unique_ptr<httplib::Client>>> idle;

  ~Instance();
};

// A started process and the token it expects on every request.
struct Live {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<WorkerProcess> process;
  std::string token;
};

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, std::string> start(const RuntimeOptions& options,
                                                                    store::DbPool& pool,
                                                                    const crypto::SecretBox& box);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  int appsPort() const { return appsPort_; }
  OutputLog& output() { return output_; }
  // What the store says changed (a deployment ended, something was destroyed): sync now.
  void notify();
  void stop();

  // The running process of a worker, started when needed; used by traffic and triggers.
  std::expected<Live, std::string> live(const std::string& key);
  // A process ran past its time limit: kill it so that the next call starts afresh.
  void abandon(const Live& l);

 private:
  Runtime(const RuntimeOptions& options, store::DbPool& pool, const crypto::SecretBox& box);
  void syncLoop();
  void sync();
  // Deletes the kv and database files of resources no environment runs any more.
  void removeStaleData(const DeployedState& state);
  std::shared_ptr<Instance> makeInstance(DeployedWorker w);
  std::expected<Live, std::string> ensureProcess(const std::shared_ptr<Instance>& inst);
  void serve(const httplib::Request& req, httplib::Response& res);
  // Delivers a trigger event (internal request) and returns the harness's outcome.
  std::expected<support::Json, std::string> trigger(const std::shared_ptr<Instance>& inst,
                                                    const std::string& kind,
                                                    const support::Json& event);
  // Hands waiting queue messages to their consumers, in batches.
  void queueLoop();
  void drain(const std::shared_ptr<Instance>& inst, const support::Json& t);
  // Hands bucket changes to the workers whose event triggers want them.
  void deliverBucketEvents();
  std::string listing(const std::string& host) const;

  RuntimeOptions options_;
  store::DbPool& pool_;
  const crypto::SecretBox& box_;
  OutputLog output_;
  std::unique_ptr<Bindings> bindings_;
  std::unique_ptr<httplib::Server> apps_;
  std::thread appsThread_;
  int appsPort_ = 0;

  mutable std::shared_mutex tableMu_;
  std::map<std::string, std::shared_ptr<Instance>> instances_;  // by key
  std::map<std::string, std::string> hosts_;                    // host -> key
  std::uint64_t generation_ = 0;
  std::int64_t clockOrigin_ = 0;  // Unix milliseconds when the runtime started

  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool stopping_ = false;
  bool wake_ = false;
  std::thread syncThread_;
  std::thread queueThread_;
  struct BucketEvent {
    std::int64_t environmentId;
    std::string bucket;
    support::Json change;
  };
  std::mutex eventsMu_;
  std::deque<BucketEvent> events_;
  std::map<std::pair<std::int64_t, std::string>, support::Json> queues_;  // queue configs
  bool stopped_ = false;
};

// harness.mjs next to the executable: BIN/share/vmr-local (build tree) or BIN/../share/vmr-local
// (installed); empty when neither exists.
std::string findHarness();

}  // namespace local::runtime
