// vmr-local as a local runtime: runs each worker an environment runs now in its own engine process
// and serves their traffic on the apps port (127.0.0.1 only), routed by the Host header. It
// follows the store: before a deployment succeeds it starts the new code and switches traffic to
// it (makeLive); after a destroy, the next reconciliation stops what is gone; an old process
// finishes what it is answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/crypto/secret_box.h"
#include "local/http1/server.h"
#include "local/runtime/apps_proxy.h"
#include "local/runtime/deployed.h"
#include "local/runtime/host_routing.h"
#include "local/runtime/output_log.h"
#include "local/runtime/reporter.h"
#include "local/runtime/request_lines.h"
#include "local/runtime/request_log.h"
#include "local/runtime/triggers.h"
#include "local/runtime/worker_data.h"
#include "local/sandbox/launcher.h"
#include "local/store/db.h"

namespace local::runtime {

struct RuntimeOptions {
  int appsPort = 8788;  // 0 picks a free port
  std::string dataDir;
  std::string harness;  // empty: found next to the executable
  std::string engine;   // empty: the one installed beside the executable (sandbox/engine.h)
  bool sandbox = true;  // false: workers run with the engine's permission flags only
  std::chrono::milliseconds syncEvery{300};
  // Schedule and interval triggers see time pass this many times faster than it does.
  int clockScale = 1;
  // Where worker output and live workers are told; null: vmr-local's log on standard error.
  Reporter* reporter = nullptr;
  // Workers whose processes open the engine's inspector: none, every one (empty), or that one.
  std::optional<std::string> inspect;
};

class Bindings;
class Processes;
class TriggerDelivery;
struct Instance;
struct Live;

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
  // Every request a worker answered lately, with what it did.
  const RequestLog& requests() const { return requests_; }
  // The stores behind the workers' bindings.
  WorkerData& data();
  // What the store says changed (a deployment ended, something was destroyed): reconcile now.
  void notify();
  // Loads worker `name`, which a deployment is about to create or change, as its process would
  // (load_check.h); why it cannot start, or nothing.
  std::string checkLoad(const std::string& name, const std::string& config, const std::string& code) const;
  // Environment `environmentId` has a deployment running whose steps are all applied: starts each
  // new or changed worker of it and switches traffic to them, returning once they answer. When
  // one cannot start, the reasons ("Worker 'api' cannot start: ..."), and the environment keeps
  // serving what it served.
  std::vector<std::string> makeLive(std::int64_t environmentId);
  // Reconciles now, returning once traffic follows the store (a destroyed worker no longer
  // answers).
  void settle();
  void stop();

 private:
  Runtime(const RuntimeOptions& options, store::DbPool& pool, const crypto::SecretBox& box);
  void syncLoop();
  void queueLoop();
  // reconcile.cpp: makes the running set what the store says is deployed. `goingLive` (when not 0)
  // is an environment whose deployment is running with every step applied: it is made live like
  // a settled one, unless a new worker of it cannot start (the reasons are returned).
  std::vector<std::string> reconcile(std::int64_t goingLive = 0);
  // Deletes the kv and database files of resources no environment runs any more.
  void removeStaleData(const DeployedState& state);
  std::shared_ptr<Instance> makeInstance(DeployedWorker w);
  // A request on the apps port, routed by its Host header.
  void serve(http1::Exchange& ex);
  // The same request's way to its worker's running process, for the server's event loop; nullopt
  // when it takes more than a look (a process to start, an answer of vmr-local's own).
  std::optional<http1::Route> route(const http1::RequestHead& request);
  // Under tableMu_: the instance at `host` (null when its worker has none); nullopt when no worker
  // is at that host.
  std::optional<std::shared_ptr<Instance>> instanceAt(const std::string& host) const;

  RuntimeOptions options_;
  store::DbPool& pool_;
  const crypto::SecretBox& box_;
  Reporter& reporter_;
  RequestLog requests_;
  LinesToRequests lines_;  // between output_ and reporter_
  OutputLog output_;
  WebSocketSlots webSockets_;  // of the apps port
  std::unique_ptr<Bindings> bindings_;
  std::shared_ptr<const sandbox::Launcher> launcher_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<TriggerDelivery> delivery_;
  std::unique_ptr<http1::Server> apps_;
  int appsPort_ = 0;

  // One reconciliation at a time: the sync thread's and those of deployments going live.
  std::mutex reconcileMu_;
  mutable std::shared_mutex tableMu_;
  std::map<std::string, std::shared_ptr<Instance>> instances_;  // by key
  HostTable hosts_;
  QueueTable queues_;
  std::uint64_t generation_ = 0;

  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool stopping_ = false;
  bool wake_ = false;
  std::thread syncThread_;
  std::thread queueThread_;
  bool stopped_ = false;
};

// harness.mjs next to the executable: BIN/share/vmr-local (build tree) or BIN/../share/vmr-local
// (installed); empty when neither exists.
std::string findHarness();

}  // namespace local::runtime
