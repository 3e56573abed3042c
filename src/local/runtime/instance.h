// One deployed worker in one version, the runtime's unit of work: its folder with the code, and
// the engine process that runs it in its sandbox (started on the first need, replaced when it
// dies or runs past its time limit). Internal to the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "local/http1/proxy.h"
#include "local/runtime/deployed.h"
#include "local/runtime/worker_process.h"

namespace local::runtime {

struct Instance {
  DeployedWorker spec;
  std::string folder;  // holds worker.mjs (or .mts); removed with the instance
  std::mutex mu;
  std::shared_ptr<WorkerProcess> process;
  std::string token;  // of the current process: it answers only requests that carry it
  std::uint64_t channel = 0;  // the current process's bindings channel (Bindings::open)
  // Kept-alive connections to the current process, each carrying one request at a time.
  std::shared_ptr<http1::ConnectionPool> connections;
  // How its output names places in its code (its source map read once); made with its first process.
  std::shared_ptr<const SourcePlaces> places;

  ~Instance();
};

// A started process and the token it expects on every request.
struct Live {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<WorkerProcess> process;
  std::string token;
  std::shared_ptr<http1::ConnectionPool> connections;
};

}  // namespace local::runtime
