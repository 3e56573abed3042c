// Reconciliation: the running set of instances made what the store says is deployed. A changed
// worker gets a new instance whose process starts before traffic switches to it; an environment
// whose deployment is still running keeps what it had until that ends.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "local/runtime/bindings.h"
#include "local/runtime/instance.h"
#include "local/runtime/processes.h"
#include "local/runtime/runtime.h"
#include "local/runtime/worker_module.h"

namespace local::runtime {
namespace fs = std::filesystem;

Instance::~Instance() {
  if (connections) connections->clear();
  process.reset();
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

std::shared_ptr<Instance> Runtime::makeInstance(DeployedWorker w) {
  auto inst = std::make_shared<Instance>();
  std::string folder = fmt::format("{}/runtime/workers/{}-{}-{}-{}", options_.dataDir, w.stack,
                                   w.environment, w.name, ++generation_);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    output_.append(w.key(), true, fmt::format("cannot create {}", folder));
    return nullptr;
  }
  inst->folder = folder;
  if (auto wrote = writeModule(folder, w); !wrote) {
    output_.append(w.key(), true, wrote.error());
    return nullptr;
  }
  inst->spec = std::move(w);
  return inst;
}

void Runtime::reconcile() {
  Expected<DeployedState> state = std::unexpected(ServiceError{});
  {
    auto lease = pool_.acquire();
    if (!lease) return;
    state = readDeployed(**lease, box_);
  }
  if (!state) {
    std::fprintf(stderr, "runtime: cannot read what is deployed: %s\n", state.error().message.c_str());
    return;
  }

  std::map<std::string, std::shared_ptr<Instance>> next;
  std::vector<std::shared_ptr<Instance>> started;  // new workers and new versions
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (state->settling.contains(inst->spec.environmentId)) next[key] = inst;
  }
  for (auto& w : state->workers) {
    std::string key = w.key();
    if (state->settling.contains(w.environmentId) && next.contains(key)) continue;
    {
      std::shared_lock lock(tableMu_);
      if (auto it = instances_.find(key); it != instances_.end() &&
                                          it->second->spec.fingerprint == w.fingerprint) {
        next[key] = it->second;
        continue;
      }
    }
    auto inst = makeInstance(std::move(w));
    if (!inst) continue;
    // Started before the switch, so that traffic moves to code that is already up.
    (void)processes_->ensure(inst);
    next[key] = inst;
    started.push_back(inst);
  }

  std::vector<const DeployedWorker*> routed;
  for (const auto& [key, inst] : next) routed.push_back(&inst->spec);
  HostTable hosts = hostTable(routed);
  QueueTable queues;
  for (const auto& r : state->resources)
    if (r.kind == "queue") queues[{r.environmentId, r.name}] = readQueueSettings(r.config);
  std::vector<std::string> removed;
  std::map<std::string, std::shared_ptr<Instance>> old;
  {
    std::unique_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (!next.contains(key)) removed.push_back(key);
    old.swap(instances_);
    instances_ = std::move(next);
    hosts_ = std::move(hosts);
    bindings_->setResources(state->resources);
    queues_ = std::move(queues);
  }
  for (auto& [key, inst] : old) {
    auto it = instances_.find(key);
    if (it != instances_.end() && it->second == inst) continue;
    processes_->retire(*inst);
  }
  // Processes of replaced versions end once the requests they are answering let go of them.
  old.clear();
  // Where each new version answers, for whoever watches the log.
  for (const auto& inst : started) reporter_.workerLive(inst->spec, appsPort_);
  for (const auto& key : removed) output_.remove(key);
  removeStaleData(*state);
  // Triggers need a running process: bring back one that died or ran out of time.
  std::vector<std::shared_ptr<Instance>> triggered;
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (!inst->spec.triggers.empty()) triggered.push_back(inst);
  }
  for (const auto& inst : triggered) (void)processes_->ensure(inst);
}

void Runtime::removeStaleData(const DeployedState& state) {
  std::set<std::string> keep;
  for (const auto& r : state.resources)
    keep.insert(fmt::format("{}/{}-{}.sqlite", r.environmentId, r.kind, r.name));
  std::error_code ec;
  fs::path root = options_.dataDir + "/runtime/data";
  for (const auto& envDir : fs::directory_iterator(root, ec)) {
    std::string env = envDir.path().filename().string();
    bool settling = false;
    for (std::int64_t id : state.settling)
      if (std::to_string(id) == env) settling = true;
    if (settling) continue;
    std::error_code inner;
    for (const auto& f : fs::directory_iterator(envDir.path(), inner)) {
      std::string name = f.path().filename().string();
      for (const char* suffix : {"-wal", "-shm", "-journal"})
        if (name.ends_with(suffix)) name.resize(name.size() - std::strlen(suffix));
      if (!keep.contains(env + "/" + name)) fs::remove(f.path(), inner);
    }
    if (fs::is_empty(envDir.path(), inner)) fs::remove(envDir.path(), inner);
  }
}

}  // namespace local::runtime
