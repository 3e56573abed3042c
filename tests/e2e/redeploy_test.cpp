// Deploying content that was deployed before, with the real vmr against the real vmr-local and a
// real repository: the client's idempotency key is the same for the same content, and vmr-local
// answers it with the deployment already made only while that one is queued or running or is what
// the environment serves; after a rollback or a destroy the same commit deploys again, and the
// branch check is judged before the key.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "e2e/local_fixture.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBranchRefused =
    "Environment 'production' deploys from branch 'main', not 'feature'; force the deployment to "
    "use another branch.";

class Redeploy : public LocalService {
 protected:
  void SetUp() override {
    LocalService::SetUp();
    env_ = {{"VELMORA_BASE_URL", origin()}, {"VELMORA_TOKEN", personalToken()}};
    ASSERT_EQ(run({"stack", "create", "shop"}).exitCode, 0);
    ASSERT_EQ(run({"init", "--stack", "shop"}).exitCode, 0);
  }

  testutil::ProcessResult run(std::vector<std::string> args) const { return vmr(std::move(args), env_); }

  // A commit whose worker answers `version`.
  void commitVersion(const std::string& version) {
    writeProjectFile("dist/api.js", "export default { fetch() { return new Response('" + version +
                                        "'); } };\n");
    commitAll("Version " + version);
  }

  // The id of "Deployment N status." on the first line of `out`, or "".
  static std::string idOf(const std::string& out) {
    std::smatch m;
    static const std::regex first(R"(^Deployment (\d+) [a-z]+\.\n)");
    return std::regex_search(out, m, first) ? m[1].str() : "";
  }

  // `args` (deploy or rollback, with --wait) ended well: its id, after checking that its output
  // ends with that deployment's success.
  std::string succeeded(const testutil::ProcessResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string id = idOf(r.out);
    EXPECT_FALSE(id.empty()) << r.out;
    EXPECT_THAT(r.out, EndsWith("Deployment " + id + " succeeded.\n"));
    return id;
  }

  // What the worker answers on the apps port now, once it answers `want` (bounded: 10 s).
  std::string servedOnceIs(const std::string& want) {
    const std::string host = "api.production.shop.localhost:" + std::to_string(service().appsPort());
    std::string body;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      httplib::Client c("127.0.0.1", service().appsPort());
      c.set_read_timeout(std::chrono::seconds(5));
      auto r = c.Get("/", {{"Host", host}});
      body = r ? std::to_string(r->status) + " " + r->body : "no answer";
      if (body == "200 " + want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return body;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(Redeploy, SameCommitAfterARollbackIsDeployedAgain) {
  commitVersion("v1");
  std::string first = succeeded(run({"deploy", "--wait"}));
  commitVersion("v2");
  std::string second = succeeded(run({"deploy", "--wait"}));
  EXPECT_EQ(servedOnceIs("v2"), "200 v2");

  // What serves now answers a repeated deploy, as before.
  auto again = run({"deploy"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(idOf(again.out), second);

  std::string rolledBack = succeeded(run({"rollback", first, "--wait"}));
  EXPECT_EQ(servedOnceIs("v1"), "200 v1");

  // The same commit again: a new deployment with its own events, and v2 serves again.
  auto redeployed = run({"deploy", "--wait"});
  std::string third = succeeded(redeployed);
  EXPECT_GT(std::stol(third), std::stol(rolledBack));
  EXPECT_THAT(redeployed.out, StartsWith("Deployment " + third + " queued.\n"));
  EXPECT_THAT(redeployed.out, HasSubstr("Deployment queued for production (commit " +
                                        head().substr(0, 12) + ", ref main)."));
  EXPECT_EQ(servedOnceIs("v2"), "200 v2");
  auto repeated = run({"deploy"});
  EXPECT_EQ(idOf(repeated.out), third) << repeated.out << repeated.err;

  // Destroyed, the environment serves nothing, so the same commit deploys once more.
  auto destroyed = run({"destroy", "--env", "production", "--confirm", "shop-production", "--yes"});
  ASSERT_EQ(destroyed.exitCode, 0) << destroyed.err;
  std::string fourth = succeeded(run({"deploy", "--wait"}));
  EXPECT_GT(std::stol(fourth), std::stol(third));
  EXPECT_EQ(servedOnceIs("v2"), "200 v2");
}

// Another branch at the same commit meets the branch check, whether or not the key is in use;
// forced, it deploys once the key's deployment no longer serves.
TEST_F(Redeploy, AnotherBranchAtTheSameCommitMeetsTheBranchCheck) {
  commitVersion("v1");
  std::string first = succeeded(run({"deploy", "--wait"}));
  commitVersion("v2");
  std::string second = succeeded(run({"deploy", "--wait"}));
  git({"checkout", "-q", "-b", "feature"});

  auto refused = run({"deploy"});
  EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("error: " + kBranchRefused));

  // While deployment `second`, recorded from main, serves this content, the key answers for it
  // and not for another ref: refused, with the way to a new key.
  auto forcedWhileLive = run({"deploy", "--force"});
  EXPECT_EQ(forcedWhileLive.exitCode, 2) << forcedWhileLive.out << forcedWhileLive.err;
  EXPECT_THAT(forcedWhileLive.err, HasSubstr("already used for deployment " + second + " "));

  succeeded(run({"rollback", first, "--wait"}));
  EXPECT_EQ(servedOnceIs("v1"), "200 v1");

  refused = run({"deploy", "--wait"});
  EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
  EXPECT_THAT(refused.err, StartsWith("error: " + kBranchRefused));

  std::string forced = succeeded(run({"deploy", "--force", "--wait"}));
  EXPECT_EQ(servedOnceIs("v2"), "200 v2");
  auto status = run({"status", forced});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\nRef: feature\n"));
}

// A failed deployment does not hold its key: the same commit is tried again.
TEST_F(Redeploy, SameCommitAfterAFailedDeploymentIsTriedAgain) {
  writeProjectFile("dist/api.js", "throw new Error('not yet');\n");
  commitAll("Broken");
  auto failed = run({"deploy", "--wait"});
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  std::string first = idOf(failed.out);
  ASSERT_FALSE(first.empty()) << failed.out;
  auto again = run({"deploy", "--wait"});
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
  EXPECT_EQ(idOf(again.out), std::to_string(std::stol(first) + 1)) << again.out;
}

// Slow steps keep a deployment running long enough to deploy the same commit during it.
class SlowRedeploy : public Redeploy {
 protected:
  SlowRedeploy() { serviceArgs_ = {"--step-ms", "500"}; }
};

TEST_F(SlowRedeploy, RepeatedDeployWhileRunningAnswersTheSameDeployment) {
  commitVersion("v1");
  auto started = run({"deploy"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  std::string id = idOf(started.out);
  ASSERT_FALSE(id.empty()) << started.out;

  auto during = run({"deploy"});
  ASSERT_EQ(during.exitCode, 0) << during.err;
  EXPECT_EQ(idOf(during.out), id);
  EXPECT_THAT(during.out, testing::AnyOf(StartsWith("Deployment " + id + " queued.\n"),
                                         StartsWith("Deployment " + id + " running.\n")));

  EXPECT_EQ(succeeded(run({"deploy", "--wait"})), id);
  EXPECT_EQ(servedOnceIs("v1"), "200 v1");
  EXPECT_EQ(idOf(run({"deploy"}).out), id);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
