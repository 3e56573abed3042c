// The runner on a real store without the HTTP service: a queued deployment is claimed, planned
// against what the environment runs, applied step by step and recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/deploy/planner.h"
#include "local/deploy/runner.h"
#include "local/store/deployments.h"
#include "local/store/environments.h"
#include "local/store/migrations.h"
#include "local/store/stacks.h"
#include "support/test_util.h"

namespace {

using namespace local;

constexpr const char* kManifest = R"({"environments":{"production":{"variables":{}}},"resources":{
  "api":{"kind":"worker","env":{"KEY":{"type":"secret","ref":"API_KEY"}}},
  "db":{"kind":"database"}}})";

class RunnerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(store::migrate(**lease));
    auto stack = store::insertStack(**lease, "shop", std::nullopt, "main");
    ASSERT_TRUE(stack);
    stackId_ = stack->id;
    auto env = store::ensureEnvironment(**lease, stackId_, "production");
    ASSERT_TRUE(env);
    environmentId_ = env->id;
  }
  void TearDown() override { runner_.stop(); }

  void setSecret() {
    auto lease = pool_.acquire();
    ASSERT_TRUE(store::putSecret(**lease, environmentId_, "API_KEY", "salt", "digest", "sealed"));
  }

  // Queues the deployment in one transaction, as the API does: the runner must not claim it
  // before its workers and first event are written.
  std::int64_t queue() {
    {
      auto lease = pool_.acquire();
      EXPECT_TRUE(store::storeBlob(**lease, std::string(64, 'c'), "export default {};"));
    }
    return queueWithCode(std::string(64, 'c'));
  }
  // The same, with worker api's code already stored under `digest`.
  std::int64_t queueWithCode(const std::string& digest) {
    auto lease = pool_.acquire();
    auto tx = store::Transaction::begin(**lease, store::Transaction::Mode::Write);
    EXPECT_TRUE(tx);
    auto parsed = support::parseJson(kManifest);
    store::NewDeployment d;
    d.stackId = stackId_;
    d.environment = "production";
    d.manifest = kManifest;
    d.normalized = deploy::canonical(*parsed);
    d.manifestHash = std::string(64, 'f');
    d.commitSha = "local";
    d.ref = "main";
    d.workers = {{"api", digest}};
    d.firstEvent = "queued";
    auto row = store::insertDeployment(**lease, d);
    EXPECT_TRUE(row);
    EXPECT_TRUE(tx && tx->commit());
    return row ? row->id : 0;
  }

  // Wakes the runner and waits (bounded) until the deployment has ended.
  store::DeploymentRow run(std::int64_t id) {
    runner_.notify();
    for (int i = 0; i < 2000; ++i) {
      auto lease = pool_.acquire();
      auto d = store::findDeploymentById(**lease, id);
      if (d && *d && ((*d)->status == "succeeded" || (*d)->status == "failed")) return **d;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "deployment " << id << " did not end";
    return {};
  }

  std::vector<std::string> events(std::int64_t id) {
    auto lease = pool_.acquire();
    auto list = store::listEvents(**lease, id, 0, 100);
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.level + ": " + e.message);
    return out;
  }

  testutil::TempDir dir_{"vmr-runner"};
  store::DbPool pool_{(dir_.path() / "state.db").string()};
  deploy::Runner runner_{pool_, std::chrono::milliseconds(0)};
  std::int64_t stackId_ = 0, environmentId_ = 0;
};

TEST_F(RunnerEngine, AppliesEachPlannedActionAndRecordsIt) {
  setSecret();
  ASSERT_TRUE(runner_.start());
  std::int64_t id = queue();
  auto d = run(id);
  EXPECT_EQ(d.status, "succeeded");
  EXPECT_FALSE(d.error);
  std::string n = std::to_string(id);
  EXPECT_EQ(events(id), (std::vector<std::string>{
                            "info: queued", "info: Deployment " + n + " started.",
                            "info: Plan: 2 to create, 0 to update, 0 unchanged.",
                            "info: Created worker api (new resource).",
                            "info: Created database db (new resource).",
                            "info: Deployment " + n + " succeeded."}));
  {
    // Given back before the next run: the runner takes its connections from the same pool.
    auto lease = pool_.acquire();
    auto running = store::runningResources(**lease, environmentId_);
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 2u);
    EXPECT_EQ(running->at("api").codeDigest, std::string(64, 'c'));
    EXPECT_EQ(running->at("db").kind, "database");
  }

  // The same deployment again changes nothing.
  std::int64_t again = queue();
  auto second = run(again);
  EXPECT_EQ(second.status, "succeeded") << (second.error ? *second.error : "");
  auto recorded = events(again);
  ASSERT_GE(recorded.size(), 4u);
  EXPECT_EQ(recorded[3], "info: Kept worker api (unchanged).");
}

TEST_F(RunnerEngine, APlanWithErrorsFailsWithoutApplyingAnything) {
  ASSERT_TRUE(runner_.start());
  std::int64_t id = queue();
  auto d = run(id);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error, "Secret 'API_KEY' is not set for environment 'production'.");
  EXPECT_EQ(events(id).back(), "error: Secret 'API_KEY' is not set for environment 'production'.");
  auto lease = pool_.acquire();
  EXPECT_TRUE(store::runningResources(**lease, environmentId_)->empty());
}

// The load check sees each worker that a deployment creates or changes, with its code, before
// anything changes; a worker it refuses fails the deployment and leaves the environment as it was.
TEST_F(RunnerEngine, AWorkerThatCannotLoadFailsTheDeploymentBeforeAnythingChanges) {
  setSecret();
  // The check runs on the runner's thread.
  std::mutex mu;
  std::vector<std::string> checked;
  bool loads = false;
  auto seen = [&] {
    std::lock_guard lock(mu);
    return checked;
  };
  runner_.checkLoadsWith([&](const deploy::WorkerToLoad& w) -> std::string {
    std::lock_guard lock(mu);
    checked.push_back(w.stack + "/" + w.environment + "/" + w.name + ": " + w.code);
    EXPECT_NE(w.config.find("\"resource\""), std::string::npos) << w.config;
    return loads ? "" : "Worker 'api' cannot start: dist/api.js:1:1: SyntaxError: nope";
  });
  ASSERT_TRUE(runner_.start());

  std::int64_t id = queue();
  auto d = run(id);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error, "Worker 'api' cannot start: dist/api.js:1:1: SyntaxError: nope");
  std::string n = std::to_string(id);
  EXPECT_EQ(events(id), (std::vector<std::string>{
                            "info: queued", "info: Deployment " + n + " started.",
                            "error: Worker 'api' cannot start: dist/api.js:1:1: SyntaxError: nope",
                            "info: Nothing was changed; what ran before keeps serving."}));
  EXPECT_EQ(seen(), (std::vector<std::string>{"shop/production/api: export default {};"}));
  {
    auto lease = pool_.acquire();
    EXPECT_TRUE(store::runningResources(**lease, environmentId_)->empty());
  }

  // Once it loads, the deployment goes through; an unchanged worker is not loaded again.
  {
    std::lock_guard lock(mu);
    loads = true;
  }
  EXPECT_EQ(run(queue()).status, "succeeded");
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(run(queue()).status, "succeeded");
  EXPECT_EQ(seen().size(), 2u);
}

// A deployment goes live before it says it succeeded: at that moment every step is applied and
// recorded, and the deployment is still running. The environment it hands over is the one it
// changed.
TEST_F(RunnerEngine, GoesLiveAfterItsStepsAndBeforeItSucceeds) {
  setSecret();
  std::mutex mu;
  std::vector<std::string> seenThen;
  std::string statusThen;
  std::int64_t liveEnvironment = 0;
  runner_.makeLiveWith([&](const deploy::GoingLive& g) -> std::vector<std::string> {
    std::lock_guard lock(mu);
    liveEnvironment = g.environmentId;
    seenThen = events(g.deployment);
    auto lease = pool_.acquire();
    auto d = store::findDeploymentById(**lease, g.deployment);
    statusThen = d && *d ? (*d)->status : "";
    EXPECT_EQ(g.stack + "/" + g.environment, "shop/production");
    EXPECT_EQ(store::runningResources(**lease, g.environmentId)->size(), 2u);
    return {};
  });
  ASSERT_TRUE(runner_.start());
  std::int64_t id = queue();
  EXPECT_EQ(run(id).status, "succeeded");
  std::lock_guard lock(mu);
  EXPECT_EQ(liveEnvironment, environmentId_);
  EXPECT_EQ(statusThen, "running");
  ASSERT_FALSE(seenThen.empty());
  EXPECT_EQ(seenThen.back(), "info: Created database db (new resource).");
  // The events read as they did before going live was a step.
  EXPECT_EQ(events(id).back(), "info: Deployment " + std::to_string(id) + " succeeded.");
  EXPECT_EQ(events(id).size(), seenThen.size() + 1);
}

// A worker that cannot go live fails the deployment with the reasons, and the environment is put
// back as it was: its resources (with what deployed them), the secret values its workers have and
// its branch. The next deployment plans against that.
TEST_F(RunnerEngine, AWorkerThatCannotGoLiveFailsTheDeploymentAndItsStepsAreUndone) {
  setSecret();
  std::mutex mu;
  bool starts = true;
  runner_.makeLiveWith([&](const deploy::GoingLive&) -> std::vector<std::string> {
    std::lock_guard lock(mu);
    if (starts) return {};
    return {"Worker 'api' cannot start: out of memory", "Worker 'web' cannot start: out of memory"};
  });
  ASSERT_TRUE(runner_.start());
  std::int64_t first = queue();
  ASSERT_EQ(run(first).status, "succeeded");

  auto snapshot = [&] {
    auto lease = pool_.acquire();
    std::vector<std::string> rows;
    auto r = (*lease)->query("SELECT name, kind, config, code_digest, deployment_id, updated_at FROM resources "
                             "WHERE environment_id = ?1 ORDER BY name",
                             {environmentId_});
    EXPECT_TRUE(r);
    for (const auto& row : *r)
      rows.push_back(row.text(0) + " " + row.text(1) + " " + row.text(2) + " " + row.text(3) + " " +
                     std::to_string(row.integer(4)) + " " + std::to_string(row.integer(5)));
    auto s = (*lease)->query("SELECT name, sealed FROM deployed_secrets WHERE environment_id = ?1", {environmentId_});
    EXPECT_TRUE(s);
    for (const auto& row : *s) rows.push_back("secret " + row.text(0) + "=" + row.text(1));
    auto b = (*lease)->query("SELECT branch FROM environments WHERE id = ?1", {environmentId_});
    EXPECT_TRUE(b);
    rows.push_back("branch " + b->front().optText(0).value_or("(none)"));
    return rows;
  };
  const std::vector<std::string> before = snapshot();

  // The next one changes the worker's code and the secret's value, then cannot go live.
  {
    std::lock_guard lock(mu);
    starts = false;
    auto lease = pool_.acquire();
    ASSERT_TRUE(store::putSecret(**lease, environmentId_, "API_KEY", "salt", "digest2", "sealed2"));
    ASSERT_TRUE(store::storeBlob(**lease, std::string(64, 'd'), "export default { v: 2 };"));
  }
  std::int64_t second = queueWithCode(std::string(64, 'd'));
  auto d = run(second);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error, "Worker 'api' cannot start: out of memory");
  auto recorded = events(second);
  ASSERT_GE(recorded.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(recorded.end() - 3, recorded.end()),
            (std::vector<std::string>{"error: Worker 'api' cannot start: out of memory",
                                      "error: Worker 'web' cannot start: out of memory",
                                      "info: Its steps were undone; what ran before keeps serving."}));
  EXPECT_EQ(snapshot(), before);

  // Planned against what runs: the same change again is an update, not "unchanged".
  {
    std::lock_guard lock(mu);
    starts = true;
  }
  std::int64_t third = queueWithCode(std::string(64, 'd'));
  EXPECT_EQ(run(third).status, "succeeded");
  EXPECT_EQ(events(third)[3], "info: Updated worker api (code changed).");
}

}  // namespace
