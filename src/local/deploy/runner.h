// Runs queued deployments in the background: "queued" -> "running" -> "succeeded" (or "failed"),
// one event per planned action, paced by a fixed step so that a client can watch it happen.
// Deployments of one environment run one after another; different environments may overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/error.h"
#include "local/store/db.h"

namespace local::deploy {

// A worker that a deployment creates or changes, as the load check sees it.
struct WorkerToLoad {
  std::string stack, environment, name;
  std::string config;  // as the planner keeps it: {"resource": the normalised worker, "variables"}
  std::string code;
};

// Loads one worker as its process would; says why it cannot start, or nothing when it can. The
// wiring passes the runtime's; without one, nothing is loaded before a deployment.
using LoadCheck = std::function<std::string(const WorkerToLoad&)>;

// A worker that is live once its deployment succeeds: every worker of the deployment's manifest.
struct LiveWorker {
  std::string stack, environment, name;
  std::string config;  // as the planner keeps it
};

// Where a live worker answers, each address a URL ("http://HOST:PORT/"); none for a worker
// without routes. The wiring passes the runtime's, which alone knows its hosts and port; without
// one, the events name no address.
using WorkerAddresses = std::function<std::vector<std::string>(const LiveWorker&)>;

// An environment whose deployment has applied every step: what the store says it runs now is to
// become what its addresses serve.
struct GoingLive {
  std::int64_t deployment = 0;
  std::int64_t environmentId = 0;
  std::string stack, environment;
};

// Switches the environment's traffic to what the store says it runs, returning once each worker
// the deployment created or changed answers from its new version. When one cannot start, says why
// (one reason per worker) and leaves the traffic as it was. The wiring passes the runtime's;
// without one, a deployment succeeds as soon as its steps are applied.
using MakeLive = std::function<std::vector<std::string>(const GoingLive&)>;

class Runner {
 public:
  Runner(store::DbPool& pool, std::chrono::milliseconds step, int threads = 2);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Fails deployments that an abrupt stop left running (their steps so far stay applied and
  // recorded), then starts the worker threads.
  Expected<void> start();
  // A deployment was queued.
  void notify();
  // Called after each deployment ends (the runtime switches to what it left).
  void onFinished(std::function<void()> f) { onFinished_ = std::move(f); }
  // Before a deployment changes anything, each worker it creates or changes must pass `check`;
  // when one does not, the deployment fails with the reasons and the environment stays as it was.
  // Set before start().
  void checkLoadsWith(LoadCheck check) { loadCheck_ = std::move(check); }
  // A deployment that succeeds says in its events where each of its workers answers ("Worker api
  // answers at URL."), one event per address. Set before start().
  void tellAddressesWith(WorkerAddresses addresses) { addresses_ = std::move(addresses); }
  // A deployment succeeds only once `live` has made it what its addresses serve; when a worker
  // cannot start, the deployment fails with the reasons and its steps are undone, so that the
  // environment runs what it ran before. Set before start().
  void makeLiveWith(MakeLive live) { makeLive_ = std::move(live); }
  // Finishes the deployments in flight at once (no more pacing), leaves queued ones for the next
  // start, and joins the threads.
  void stop();

 private:
  void loop();
  // Claims and runs one deployment; false when none could be started.
  bool runOne();
  void run(std::int64_t id);
  Expected<bool> execute(std::int64_t id);
  // Waits one step, or not at all once stopping.
  void pace();

  store::DbPool& pool_;
  std::chrono::milliseconds step_;
  int threadCount_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t wakeups_ = 0;
  std::vector<std::thread> threads_;
  std::function<void()> onFinished_;
  LoadCheck loadCheck_;
  WorkerAddresses addresses_;
  MakeLive makeLive_;
};

}  // namespace local::deploy
