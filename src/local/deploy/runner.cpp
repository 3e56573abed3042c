#include "local/deploy/runner.h"

#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "local/deploy/planner.h"
#include "local/store/deployments.h"
#include "local/store/environment_snapshot.h"
#include "local/store/environments.h"
#include "local/store/stacks.h"
#include "support/json.h"

namespace local::deploy {
namespace {

// The longest an idle thread waits before it looks at the queue again, even when nobody called
// notify.
constexpr auto kIdlePoll = std::chrono::milliseconds(500);

// Runs `f` inside one write transaction on a leased connection.
template <class F>
auto inTransaction(store::DbPool& pool, F&& f) -> decltype(f(std::declval<store::Db&>())) {
  using R = decltype(f(std::declval<store::Db&>()));
  // Declared before the transaction so that it is destroyed after it: the connection stays leased
  // until the transaction is over.
  auto lease = pool.acquire();
  if (!lease) return R(std::unexpected(store::failure(lease.error())));
  auto tx = store::Transaction::begin(**lease, store::Transaction::Mode::Write);
  if (!tx) return R(std::unexpected(store::failure(tx.error())));
  R result = f(**lease);
  // An error returns before the commit, so the writes of `f` are not committed. A step that wants
  // to keep a recorded failure must therefore return a value, as execute does below.
  if (!result) return result;
  if (auto c = tx->commit(); !c) return R(std::unexpected(store::failure(c.error())));
  return result;
}

std::string pastTense(const std::string& op) {
  if (op == "create") return "Created";
  if (op == "update") return "Updated";
  return "Kept";
}

std::string summary(const Plan& plan) {
  int create = 0, update = 0, noop = 0;
  for (const auto& a : plan.actions) {
    if (a.op == "create") ++create;
    else if (a.op == "update") ++update;
    else ++noop;
  }
  return fmt::format("Plan: {} to create, {} to update, {} unchanged.", create, update, noop);
}

// The workers that `plan` creates or changes, with their code, for the load check.
Expected<std::vector<WorkerToLoad>> workersToLoad(store::Db& db, const Plan& plan, const std::string& stack,
                                                  const std::string& environment) {
  std::vector<WorkerToLoad> out;
  for (const PlannedAction& a : plan.actions) {
    // Unchanged workers are left out, so the load check costs nothing for them.
    if (a.kind != "worker" || a.op == "noop" || !a.codeDigest) continue;
    auto code = store::findBlob(db, *a.codeDigest);
    if (!code) return std::unexpected(code.error());
    // The test above is for a failed read; this one is for a digest under which no code is stored.
    if (!*code) return std::unexpected(ServiceError{500, "internal_error", "a worker's code is not stored", {}});
    out.push_back({stack, environment, a.name, a.config, std::move(**code)});
  }
  return out;
}

}  // namespace

// Starts no thread; nothing is claimed until start is called.
Runner::Runner(store::DbPool& pool, std::chrono::milliseconds step, int threads)
    : pool_(pool), step_(step), threadCount_(threads) {}

Runner::~Runner() { stop(); }

Expected<void> Runner::start() {
  // Runs before any thread exists, or it could mark as failed a deployment that a new thread had
  // just claimed. It is one transaction, so if it fails no deployment is marked and no thread
  // starts.
  auto recovered = inTransaction(pool_, [](store::Db& db) -> Expected<void> {
    auto ids = store::runningDeployments(db);
    if (!ids) return std::unexpected(ids.error());
    for (std::int64_t id : *ids) {
      std::string msg = "The service stopped while this deployment was running.";
      if (auto e = store::appendEvent(db, id, "error", msg); !e) return std::unexpected(e.error());
      if (auto f = store::finishDeployment(db, id, "failed", msg); !f) return std::unexpected(f.error());
    }
    return {};
  });
  if (!recovered) return recovered;
  std::lock_guard lock(mu_);
  // Cleared so that the runner can be started again after stop.
  stopping_ = false;
  for (int i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { loop(); });
  return {};
}

void Runner::notify() {
  {
    std::lock_guard lock(mu_);
    // A count instead of a flag: each thread compares it with the value it last saw, so one thread
    // waking up does not use up the signal for the others.
    ++wakeups_;
  }
  cv_.notify_all();
}

void Runner::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread about to sleep cannot miss it between testing its
    // condition and waiting.
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which the threads need to see the flag. A deployment in progress
  // is carried to its end first, since execute does not test stopping_; only its pauses fall away.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Runner::pace() {
  std::unique_lock lock(mu_);
  // A notify wakes this wait too, but the condition sends it back to sleep for the rest of the
  // step. Once stopping_ is set it returns at once.
  cv_.wait_for(lock, step_, [this] { return stopping_; });
}

void Runner::loop() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Read before looking for work. If this is 4 and a notify arrives after runOne has found the
      // queue empty, the count is 5 by the wait below, which then returns at once instead of
      // sleeping through the poll time.
      seen = wakeups_;
    }
    // Works through the queue without waiting in between, testing for a stop after each
    // deployment.
    while (runOne()) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kIdlePoll, [&] { return stopping_ || wakeups_ != seen; });
  }
}

bool Runner::runOne() {
  // The claim is committed on its own before the work begins, so the write transaction is not held
  // while the deployment runs.
  auto claimed = inTransaction(pool_, [](store::Db& db) { return store::claimNextDeployment(db); });
  // A store failure is treated like an empty queue: the thread waits and tries again.
  if (!claimed || !*claimed) return false;
  run(**claimed);
  // Called after failed deployments as well as successful ones.
  if (onFinished_) onFinished_();
  return true;
}

void Runner::run(std::int64_t id) {
  auto done = execute(id);
  // Tests that execute returned a value, not that the value is true.
  if (done) return;
  // A store failure mid-way: record it if the store lets us; the steps already committed stay.
  std::fprintf(stderr, "deployment %lld failed: %s\n", static_cast<long long>(id),
               done.error().message.c_str());
  (void)inTransaction(pool_, [id](store::Db& db) -> Expected<void> {
    std::string msg = "The service could not complete the deployment.";
    (void)store::appendEvent(db, id, "error", msg);
    // The result of adding the event is dropped, so the status is still attempted when the event
    // could not be written.
    return store::finishDeployment(db, id, "failed", msg);
  });
}

Expected<bool> Runner::execute(std::int64_t id) {
  struct Prepared {
    std::int64_t environmentId = 0;
    std::string stack, environment;
    Plan plan;
    std::string branch;  // the environment's branch in the manifest, when it names one
    std::vector<WorkerToLoad> toLoad;
    // What the environment ran before, put back when the deployment cannot go live.
    store::EnvironmentSnapshot before;
  };
  // Plan against what the environment runs now, not what it ran when the deployment was queued:
  // an earlier deployment of the same environment may have changed it since.
  auto prepared = inTransaction(pool_, [&](store::Db& db) -> Expected<Prepared> {
    auto d = store::findDeploymentById(db, id);
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::unexpected(notFound("deployment vanished"));
    auto env = store::ensureEnvironment(db, (*d)->stackId, (*d)->environment);
    if (!env) return std::unexpected(env.error());
    auto normalized = support::parseJson((*d)->normalized);
    if (!normalized || !normalized->isObject())
      return std::unexpected(ServiceError{500, "internal_error", "stored manifest unreadable", {}});
    auto digests = store::deploymentWorkers(db, id);
    if (!digests) return std::unexpected(digests.error());

    // The stored text went through the JSON reader, so numbers came back as decimal text; the
    // planner compares canonical encodings, which write both forms alike.
    PlanInput in;
    in.normalized = &normalized->asObject();
    in.environment = (*d)->environment;
    in.codeDigests = std::move(*digests);
    in.stackId = (*d)->stackId;
    in.deploymentId = id;
    if (auto r = loadEnvironmentState(db, env->id, in); !r) return std::unexpected(r.error());
    if (auto r = loadHostnameClaims(db, in); !r) return std::unexpected(r.error());
    Prepared p{env->id, (*d)->stackSlug, (*d)->environment, makePlan(in), {}, {}, {}};
    // The steps go in dependency order: a worker is created or changed only once everything it
    // binds or triggers on is in place.
    std::vector<PlannedAction> steps;
    for (const PlannedAction* a : inDependencyOrder(p.plan, normalized->asObject())) steps.push_back(*a);
    p.plan.actions = std::move(steps);

    if (auto e = store::appendEvent(db, id, "info", fmt::format("Deployment {} started.", id)); !e)
      return std::unexpected(e.error());
    if (!p.plan.errors.empty()) {
      std::string first;
      for (const auto& err : p.plan.errors) {
        const support::Json* m = err.find("message");
        std::string text = m && m->isString() ? m->asString() : std::string();
        if (first.empty()) first = text;
        if (auto e = store::appendEvent(db, id, "error", text); !e) return std::unexpected(e.error());
      }
      if (auto f = store::finishDeployment(db, id, "failed", first); !f) return std::unexpected(f.error());
      return p;
    }
    const support::Object& doc = normalized->asObject();
    if (auto envs = doc.find("environments"); envs != doc.end()) {
      if (const support::Json* e = envs->second.find((*d)->environment)) {
        if (const support::Json* b = e->find("branch"); b && b->isString()) p.branch = b->asString();
      }
    }
    if (makeLive_) {
      auto before = store::snapshotEnvironment(db, env->id);
      if (!before) return std::unexpected(before.error());
      p.before = std::move(*before);
    }
    if (loadCheck_) {
      auto toLoad = workersToLoad(db, p.plan, p.stack, p.environment);
      if (!toLoad) return std::unexpected(toLoad.error());
      p.toLoad = std::move(*toLoad);
    }
    return p;
  });
  if (!prepared) return std::unexpected(prepared.error());
  if (!prepared->plan.errors.empty()) return false;

  // Outside any transaction: each load starts a process, and the store stays free meanwhile. The
  // workers load side by side. Nothing has changed yet, so a worker that cannot start leaves the
  // environment as it was.
  std::vector<std::future<std::string>> loads;
  for (const WorkerToLoad& w : prepared->toLoad)
    loads.push_back(std::async(std::launch::async, [this, &w] { return loadCheck_(w); }));
  std::vector<std::string> problems;
  for (auto& load : loads)
    if (std::string problem = load.get(); !problem.empty()) problems.push_back(std::move(problem));

  auto begun = inTransaction(pool_, [&](store::Db& db) -> Expected<void> {
    if (!problems.empty()) {
      for (const auto& text : problems)
        if (auto e = store::appendEvent(db, id, "error", text); !e) return std::unexpected(e.error());
      if (auto e = store::appendEvent(db, id, "info", "Nothing was changed; what ran before keeps serving.");
          !e)
        return std::unexpected(e.error());
      return store::finishDeployment(db, id, "failed", problems.front());
    }
    if (!prepared->branch.empty())
      if (auto s = store::setEnvironmentBranch(db, prepared->environmentId, prepared->branch); !s)
        return std::unexpected(s.error());
    // Secrets reach workers with a deployment: the values as the deployment starts.
    if (auto s = store::deploySecrets(db, prepared->environmentId); !s) return std::unexpected(s.error());
    if (auto e = store::appendEvent(db, id, "info", summary(prepared->plan)); !e) return std::unexpected(e.error());
    return {};
  });
  if (!begun) return std::unexpected(begun.error());
  if (!problems.empty()) return false;

  for (const PlannedAction& a : prepared->plan.actions) {
    pace();
    auto step = inTransaction(pool_, [&](store::Db& db) -> Expected<void> {
      std::string text;
      if (a.op == "noop") {
        text = fmt::format("Kept {} {} (unchanged).", a.kind, a.name);
      } else {
        store::RunningResource r{a.kind, a.config, a.codeDigest};
        if (auto put = store::putResource(db, prepared->environmentId, id, a.name, r); !put) return put;
        text = fmt::format("{} {} {} ({}).", pastTense(a.op), a.kind, a.name, a.reason);
      }
      auto e = store::appendEvent(db, id, "info", text);
      if (!e) return std::unexpected(e.error());
      return {};
    });
    if (!step) return std::unexpected(step.error());
  }

  // Where the workers answer, worked out before the last transaction: the addresses come from the
  // wiring, which must not hold the store up.
  std::vector<std::string> addresses;
  if (addresses_)
    for (const PlannedAction& a : prepared->plan.actions) {
      if (a.kind != "worker") continue;
      for (const std::string& url : addresses_({prepared->stack, prepared->environment, a.name, a.config}))
        addresses.push_back(fmt::format("Worker {} answers at {}.", a.name, url));
    }

  pace();
  // Traffic moves to the new versions before the deployment says it succeeded, so that whoever
  // waits for that finds them answering. A worker that cannot start fails the deployment, and the
  // steps are undone: the environment runs and serves what it ran before.
  std::vector<std::string> notLive;
  if (makeLive_) notLive = makeLive_({id, prepared->environmentId, prepared->stack, prepared->environment});
  if (!notLive.empty()) {
    auto undone = inTransaction(pool_, [&](store::Db& db) -> Expected<void> {
      if (auto r = store::restoreEnvironment(db, prepared->before); !r) return r;
      for (const auto& text : notLive)
        if (auto e = store::appendEvent(db, id, "error", text); !e) return std::unexpected(e.error());
      if (auto e = store::appendEvent(db, id, "info", "Its steps were undone; what ran before keeps serving.");
          !e)
        return std::unexpected(e.error());
      return store::finishDeployment(db, id, "failed", notLive.front());
    });
    if (!undone) return std::unexpected(undone.error());
    return false;
  }

  auto finished = inTransaction(pool_, [&](store::Db& db) -> Expected<void> {
    for (const Orphan& o : prepared->plan.orphans) {
      auto e = store::appendEvent(db, id, "warn",
                           fmt::format("{} {} is no longer in the manifest and keeps running; "
                                       "destroy it to remove it.",
                                       o.kind, o.name));
      if (!e) return std::unexpected(e.error());
    }
    for (const std::string& text : addresses)
      if (auto e = store::appendEvent(db, id, "info", text); !e) return std::unexpected(e.error());
    if (auto e = store::appendEvent(db, id, "info", fmt::format("Deployment {} succeeded.", id)); !e)
      return std::unexpected(e.error());
    return store::finishDeployment(db, id, "succeeded", std::nullopt);
  });
  if (!finished) return std::unexpected(finished.error());
  return true;
}

}  // namespace local::deploy
