// Reconciliation: the running set of instances made what the store says is deployed. A changed
// worker gets a new instance whose process starts before traffic switches to it; an environment
// whose deployment is still running keeps what it had until that deployment makes it live.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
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

std::vector<std::string> Runtime::makeLive(std::int64_t environmentId) { return reconcile(environmentId); }

void Runtime::settle() { (void)reconcile(); }

std::vector<std::string> Runtime::reconcile(std::int64_t goingLive) {
  std::lock_guard one(reconcileMu_);
  Expected<DeployedState> state = std::unexpected(ServiceError{});
  {
    auto lease = pool_.acquire();
    if (!lease) return {"The service could not read what the deployment changed."};
    state = readDeployed(**lease, box_);
  }
  if (!state) {
    std::fprintf(stderr, "runtime: cannot read what is deployed: %s\n", state.error().message.c_str());
    return {"The service could not read what the deployment changed."};
  }
  state->settling.erase(goingLive);

  std::map<std::string, std::shared_ptr<Instance>> next;
  std::vector<std::shared_ptr<Instance>> started;  // new workers and new versions
  std::vector<std::string> problems;               // of `goingLive`'s workers
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (state->settling.contains(inst->spec.environmentId)) next[key] = inst;
  }
  for (auto& w : state->workers) {
    std::string key = w.key();
    // Half-way between two versions: nothing of it starts until its deployment makes it live.
    if (state->settling.contains(w.environmentId)) continue;
    {
      std::shared_lock lock(tableMu_);
      if (auto it = instances_.find(key); it != instances_.end() &&
                                          it->second->spec.fingerprint == w.fingerprint) {
        next[key] = it->second;
        continue;
      }
    }
    std::string name = w.name;
    std::int64_t environment = w.environmentId;
    auto inst = makeInstance(std::move(w));
    if (!inst) {
      if (environment == goingLive)
        problems.push_back(fmt::format("Worker '{}' cannot start: its folder could not be made.", name));
      continue;
    }
    next[key] = inst;
    started.push_back(inst);
  }
  // Started before the switch, side by side, so that traffic moves to code that is already up.
  std::vector<std::future<std::expected<Live, std::string>>> starts;
  for (const auto& inst : started)
    starts.push_back(std::async(std::launch::async, [this, &inst] { return processes_->ensure(inst); }));
  for (std::size_t i = 0; i < started.size(); ++i) {
    auto live = starts[i].get();
    if (!live && started[i]->spec.environmentId == goingLive)
      problems.push_back(fmt::format("Worker '{}' cannot start: {}", started[i]->spec.name, live.error()));
  }
  if (!problems.empty()) {
    // The environment goes on serving what it served; the versions started for it go.
    std::erase_if(next, [&](const auto& entry) { return entry.second->spec.environmentId == goingLive; });
    std::erase_if(started, [&](const std::shared_ptr<Instance>& inst) {
      if (inst->spec.environmentId != goingLive) return false;
      processes_->retire(*inst);
      return true;
    });
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (inst->spec.environmentId == goingLive) next[key] = inst;
    state->settling.insert(goingLive);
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
  return problems;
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
