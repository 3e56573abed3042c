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
    auto lease = pool_.acquire();
    auto tx = store::Transaction::begin(**lease, store::Transaction::Mode::Write);
    EXPECT_TRUE(tx);
    std::string digest(64, 'c');
    EXPECT_TRUE(store::storeBlob(**lease, digest, "export default {};"));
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

}  // namespace
