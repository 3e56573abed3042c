// Stopping and starting the service around deployments.
#include "local/store/db.h"
#include "unit/local/local_fixture.h"

namespace localtest {
namespace {

class RunnerTest : public LocalService {
 protected:
  void SetUp() override {
    step_ = std::chrono::milliseconds(30);
    LocalService::SetUp();
    createStack("shop");
    setSecret("shop", "production", "API_KEY", "k");
  }
};

TEST_F(RunnerTest, StopFinishesOrKeepsDeploymentsButNeverBreaksThem) {
  std::string first = deploy(deployBody(sampleManifest(), "production", "main", "export default 1;"));
  std::string second = deploy(deployBody(sampleManifest(), "production", "main", "export default 2;"));
  stopService();

  // Whatever was in flight finished; whatever waited is still queued and runs after a restart.
  {
    auto db = local::store::Db::open(dataDir() + "/state.db");
    ASSERT_TRUE(db.has_value());
    auto rows = (*db)->query("SELECT status FROM deployments ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
      EXPECT_NE(r.text(0), "running");
      EXPECT_NE(r.text(0), "failed");
    }
  }
  startService();
  EXPECT_EQ(waitFor(first), "succeeded");
  EXPECT_EQ(waitFor(second), "succeeded");
}

TEST_F(RunnerTest, DeploymentLeftRunningByACrashIsMarkedFailed) {
  std::string id = deploy(deployBody(sampleManifest()));
  ASSERT_EQ(waitFor(id), "succeeded");
  stopService();
  {
    auto db = local::store::Db::open(dataDir() + "/state.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->execute("UPDATE deployments SET status = 'running', finished_at = NULL").has_value());
  }
  startService();
  auto d = get("/shop/deployments/" + id).at("deployment");
  EXPECT_EQ(textOf(d, "status"), "failed");
  EXPECT_EQ(textOf(d, "error"), "The service stopped while this deployment was running.");
  auto events = get("/shop/deployments/" + id + "/events").at("events").asArray();
  EXPECT_EQ(textOf(events.back(), "level"), "error");
}

TEST_F(RunnerTest, SecretRemovedBeforeTheRunFailsTheDeployment) {
  // Slow steps keep the first deployment busy, so the second is still queued when the secret
  // goes; a stop then finishes the first at once and the second runs after the restart.
  stopService();
  step_ = std::chrono::milliseconds(2000);
  startService();
  std::string first = deploy(deployBody(sampleManifest(), "production", "main", "export default 1;"));
  std::string second = deploy(deployBody(sampleManifest(), "production", "main", "export default 2;"));
  ASSERT_EQ(del("/shop/environments/production/secrets/API_KEY").status, 200);
  stopService();
  step_ = std::chrono::milliseconds(1);
  startService();

  waitFor(first);
  EXPECT_EQ(waitFor(second), "failed");
  auto d = get("/shop/deployments/" + second).at("deployment");
  EXPECT_EQ(textOf(d, "error"), "Secret 'API_KEY' is not set for environment 'production'.");
  auto events = get("/shop/deployments/" + second + "/events").at("events").asArray();
  EXPECT_EQ(textOf(events.back(), "level"), "error");
}

}  // namespace
}  // namespace localtest
