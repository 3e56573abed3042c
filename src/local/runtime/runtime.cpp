// The runtime's life: start-up (the bindings channel, the apps port, a first reconciliation),
// the threads that keep it following the store and delivering triggers, and the stop.
#include "local/runtime/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "local/runtime/apps_proxy.h"
#include "local/runtime/bindings.h"
#include "local/runtime/host_routing.h"
#include "local/runtime/instance.h"
#include "local/runtime/processes.h"
#include "local/runtime/trigger_delivery.h"

namespace local::runtime {
namespace fs = std::filesystem;
namespace {

// Pause between two delivery passes. It is counted from the end of a pass, so a pass that takes 2
// s is followed by another 100 ms of waiting.
constexpr auto kQueuePoll = std::chrono::milliseconds(100);

}  // namespace

// Reads the link /proc/self/exe, so the result depends neither on the working directory nor on
// PATH. For /opt/x/bin/vmr-local it tries /opt/x/bin/share first, then /opt/x/share; the first
// regular file wins.
std::string findHarness() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& candidate :
       {exe.parent_path() / "share/vmr-local/harness.mjs",
        exe.parent_path().parent_path() / "share/vmr-local/harness.mjs"}) {
    if (fs::is_regular_file(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return {};
}

Runtime::Runtime(const RuntimeOptions& options, store::DbPool& pool, const crypto::SecretBox& box)
    : options_(options), pool_(pool), box_(box), reporter_(reporterOr(options.reporter)),
      lines_(reporter_, requests_), output_(2000, &lines_) {}

Runtime::~Runtime() { stop(); }

// Usable from a successful start until stop(), which frees the channel this reaches through.
WorkerData& Runtime::data() { return bindings_->data(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(const RuntimeOptions& options,
                                                                    store::DbPool& pool,
                                                                    const crypto::SecretBox& box) {
  std::unique_ptr<Runtime> r(new Runtime(options, pool, box));
  if (r->options_.harness.empty()) r->options_.harness = findHarness();
  if (r->options_.harness.empty())
    return std::unexpected("cannot find share/vmr-local/harness.mjs next to vmr-local");
  sandbox::LauncherSettings sandboxSettings;
  sandboxSettings.engine = r->options_.engine;
  sandboxSettings.harness = r->options_.harness;
  sandboxSettings.sandbox = r->options_.sandbox;
  auto launcher = sandbox::Launcher::open(sandboxSettings);
  if (!launcher) return std::unexpected(launcher.error());
  r->launcher_ = std::move(*launcher);
  // Worker folders live under an owner-only folder; a stale one from an earlier run is cleared.
  std::string root = r->options_.dataDir + "/runtime";
  std::error_code ec;
  fs::remove_all(root + "/workers", ec);
  fs::remove_all(root + "/checks", ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}", root));
  ::mkdir((root + "/workers").c_str(), 0700);

  auto bindings = Bindings::start(r->options_.dataDir);
  if (!bindings) return std::unexpected(bindings.error());
  r->bindings_ = std::move(*bindings);
  r->bindings_->recordRequestsIn(&r->requests_);
  ProcessSettings settings;
  settings.launcher = r->launcher_;
  settings.clockOrigin = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  settings.clockScale = r->options_.clockScale;
  settings.inspect = r->options_.inspect;
  r->processes_ = std::make_unique<Processes>(std::move(settings), *r->bindings_, r->output_);
  r->delivery_ = std::make_unique<TriggerDelivery>(*r->processes_, r->bindings_->data(), r->output_);
  r->bindings_->onBucketEvent([raw = r.get()](std::int64_t env, const std::string& bucket,
                                               const support::Json& change) {
    raw->delivery_->bucketChanged(env, bucket, change);
  });
  r->bindings_->answerLookupsWith([raw = r.get()](const std::string& name) {
    std::shared_lock lock(raw->tableMu_);
    return raw->hosts_.contains(hostOf(name));
  });

  auto apps = openAppsPort(
      options.appsPort, [raw = r.get()](http1::Exchange& ex) { raw->serve(ex); },
      [raw = r.get()](const http1::RequestHead& request) { return raw->route(request); });
  if (!apps) return std::unexpected(apps.error());
  r->apps_ = std::move(*apps);
  r->appsPort_ = r->apps_->port();
  r->reconcile();
  r->apps_->start();
  r->syncThread_ = std::thread([raw = r.get()] { raw->syncLoop(); });
  r->queueThread_ = std::thread([raw = r.get()] { raw->queueLoop(); });
  return r;
}

// Takes things down from the users to what they use: first the two loops, then the port, then the
// instances, then the channel. A repeated call returns at once, but stopped_ is a plain flag, so
// calls must not overlap.
void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // Set under the mutex the loops wait with; otherwise a loop that has just checked the flag but
    // does not sleep yet would miss the wake-up.
    std::lock_guard lock(syncMu_);
    stopping_ = true;
  }
  syncCv_.notify_all();
  if (syncThread_.joinable()) syncThread_.join();
  if (queueThread_.joinable()) queueThread_.join();
  if (apps_) apps_->stop();
  // The instances are moved out under the lock and released after it, so whatever their
  // destruction takes does not happen while tableMu_ is held.
  std::map<std::string, std::shared_ptr<Instance>> gone;
  {
    std::unique_lock lock(tableMu_);
    gone.swap(instances_);
    hosts_.clear();
  }
  gone.clear();
  // Stops the bindings channel first: its bucket listener feeds the trigger delivery.
  bindings_.reset();
}

// Leaves a flag and returns without waiting for the reconciliation. Several calls before the loop
// wakes become one pass. queueLoop shares the condition variable but does not look at wake_, so it
// goes on sleeping.
void Runtime::notify() {
  {
    std::lock_guard lock(syncMu_);
    wake_ = true;
  }
  syncCv_.notify_all();
}

void Runtime::syncLoop() {
  for (;;) {
    {
      std::unique_lock lock(syncMu_);
      // Ends on a stop, on a notify, or after syncEvery without either, so a store change nobody
      // announced is still picked up.
      syncCv_.wait_for(lock, options_.syncEvery, [this] { return stopping_ || wake_; });
      if (stopping_) return;
      // Cleared before reconcile() rather than after: a notify that arrives during the pass sets
      // it again and gets a pass of its own.
      wake_ = false;
    }
    reconcile();
  }
}

void Runtime::queueLoop() {
  for (;;) {
    {
      std::unique_lock lock(syncMu_);
      syncCv_.wait_for(lock, kQueuePoll, [this] { return stopping_; });
      if (stopping_) return;
    }
    // A copy of the table for one pass. Delivery can wait long on a handler and must not hold
    // tableMu_ meanwhile; the shared pointers keep an instance alive even if a reconciliation
    // replaces it.
    std::vector<std::shared_ptr<Instance>> all;
    QueueTable queues;
    {
      std::shared_lock lock(tableMu_);
      for (const auto& [key, inst] : instances_) all.push_back(inst);
      queues = queues_;
    }
    delivery_->deliver(all, queues);
  }
}

std::optional<std::shared_ptr<Instance>> Runtime::instanceAt(const std::string& host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  auto found = instances_.find(it->second);
  // The null here becomes an empty pointer inside a filled optional, not nullopt. serve() answers
  // the first with 502 and the second with 404.
  return found != instances_.end() ? found->second : nullptr;
}

void Runtime::serve(http1::Exchange& ex) {
  std::string host = requestHost(ex.request());
  std::shared_ptr<Instance> inst;
  {
    std::shared_lock lock(tableMu_);
    auto at = instanceAt(host);
    if (!at) return ex.reply(404, noWorkerAt(host, hosts_, appsPort_));
    inst = std::move(*at);
  }
  // Workers are reached over HTTP/1.1 exchanges and WebSockets; a request for another protocol is
  // told so rather than answered as if it were an ordinary one.
  if (std::string upgrade = upgradeAskedFor(ex.request()); !upgrade.empty())
    return ex.reply(501, fmt::format("The local runtime does not support protocol upgrades other than "
                                     "WebSocket (this request asked for \"{}\").\n",
                                     upgrade));
  http1::RequestHead forwarded = forWorker(ex.request());
  // Each request a worker is asked is recorded; its harness learns the record's id from
  // x-vmr-request (which forWorker took out of what the client sent) and names it in its calls.
  std::optional<ServingScope> scope;
  if (inst) {
    std::uint64_t id = requests_.begin(inst->spec.key(), inst->spec.env, ex.request().method, ex.request().target,
                                       asksForWebSocket(ex.request()));
    forwarded.headers.push_back({"x-vmr-request", std::to_string(id)});
    scope.emplace(requests_, inst->spec.key(), id);
  }
  // A second try only when the first reached no process at all.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto l = inst ? processes_->ensure(inst) : std::expected<Live, std::string>(std::unexpected("not deployed"));
    if (!l) {
      answeredHere(502);
      return ex.reply(502, "The worker could not start; see vmr-local's log.\n");
    }
    if (proxy(ex, forwarded, *l, output_, webSockets_) == Delivery::done) return;
  }
  answeredHere(502);
  ex.reply(502, "The worker did not take the request; see its output.\n");
}

std::optional<http1::Route> Runtime::route(const http1::RequestHead& request) {
  std::shared_ptr<Instance> inst;
  {
    // The loop does not wait for a writer of the table: the request then goes to a thread.
    std::shared_lock lock(tableMu_, std::try_to_lock);
    if (!lock) return std::nullopt;
    auto at = instanceAt(requestHost(request));
    if (!at || !*at) return std::nullopt;
    inst = std::move(*at);
  }
  if (!upgradeAskedFor(request).empty()) return std::nullopt;
  auto l = processes_->running(inst);
  if (!l) return std::nullopt;
  auto route = routeInLoop(request, *l, output_);
  if (!route) return route;
  const std::string key = inst->spec.key();
  const std::uint64_t id = requests_.begin(key, inst->spec.env, request.method, request.target);
  route->head.headers.push_back({"x-vmr-request", std::to_string(id)});
  // What the loop hands to a thread ends there, as serve() ends it; an answer the loop passes on
  // itself ends with the harness's report.
  route->finish = [this, key, id, finish = std::move(route->finish)](
                      http1::Exchange& ex, std::unique_ptr<http1::Connection> c, http1::Deadline headBy) {
    ServingScope scope(requests_, key, id);
    finish(ex, std::move(c), headBy);
  };
  return route;
}

}  // namespace local::runtime
