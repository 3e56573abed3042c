// A deployment that succeeds has made its workers live: the moment `vmr deploy --wait` returns,
// every worker it created or changed answers on its routes from the new version, with no window
// in which it answers 404 or its old code. One that cannot start fails the deployment and the old
// version keeps serving.
#ifdef VMR_LOCAL_BINARY

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/local_project.h"
#include "support/json.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kWorkers = {"api", "admin", "web", "hooks"};

std::string manifest() {
  std::string resources;
  for (const auto& w : kWorkers) resources += "  " + w + ":\n    kind: worker\n    main: dist/" + w + ".js\n";
  return shopManifest(resources);
}

std::string answering(const std::string& text) {
  return "export default { fetch() { return new Response('" + text + "'); } };\n";
}

class DeployLive : public LocalProject {
 protected:
  // One GET / on the worker's built-in route, at once and only once: "STATUS BODY".
  std::string callOnce(const std::string& worker) {
    httplib::Client c("127.0.0.1", service().appsPort());
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get("/", {{"Host", worker + ".production.shop.localhost"}});
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }

  struct Watched {
    std::string id, status;
  };
  // `vmr deploy` (or `vmr rollback ID`) without waiting, then the deployment's status read again
  // and again (every couple of milliseconds, for at most 30 s) until it ends: `vmr deploy --wait`
  // looks only once a second, which leaves a window after "succeeded" unseen most of the time;
  // this sees it at once. The deployment and the status it ended with.
  Watched deployAndWatch(const std::vector<std::string>& command = {"deploy"}) {
    auto r = vmr(command);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string prefix = "Deployment ";
    if (!r.out.starts_with(prefix)) return {"", "not queued: " + r.out};
    std::string id = r.out.substr(prefix.size());
    id = id.substr(0, id.find(' '));
    httplib::Client api("127.0.0.1", service().port());
    const httplib::Headers auth{{"Authorization", "Bearer " + personalToken()}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string status;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = api.Get("/api/v1/stacks/shop/deployments/" + id, auth);
      auto doc = support::parseJson(answer ? answer->body : std::string());
      const support::Json* d = doc ? doc->find("deployment") : nullptr;
      const support::Json* st = d ? d->find("status") : nullptr;
      status = st && st->isString() ? st->asString() : "";
      if (status == "succeeded" || status == "failed") return {id, status};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {id, "still " + status};
  }

  // Commits version `v` of the workers named in `changed` (the others keep theirs).
  void commitVersion(int v, const std::vector<std::string>& changed) {
    std::map<std::string, std::string> files{{"velmora.yaml", manifest()}};
    for (const auto& w : changed) files["dist/" + w + ".js"] = answering(w + " v" + std::to_string(v));
    commitFiles(files, "Version " + std::to_string(v));
  }
};

// Rounds that change every worker, or some: each worker is called once, right after the
// deployment is seen to succeed, by `vmr deploy --wait` returning or by watching its status. A
// window after "succeeded" in which a worker answers 404 or its old code shows in the watched
// rounds every time. Bounded: ten deployments.
TEST_F(DeployLive, EveryWorkerAnswersFromTheNewVersionTheMomentTheDeploymentSucceeds) {
  struct Round {
    int version;
    std::vector<std::string> changed;
    bool watched;  // else `vmr deploy --wait`
  };
  const std::vector<Round> rounds = {
      {1, kWorkers, false},           {2, kWorkers, true}, {3, kWorkers, false}, {4, {"web"}, true},
      {5, kWorkers, true},            {6, kWorkers, false}, {7, {"api", "hooks"}, true},
      {8, kWorkers, true},            {9, {"admin"}, false}, {10, kWorkers, true}};
  std::map<std::string, int> serving;  // worker -> the version it should answer from
  for (const auto& round : rounds) {
    SCOPED_TRACE("version " + std::to_string(round.version) + (round.watched ? ", watched" : ", --wait"));
    commitVersion(round.version, round.changed);
    for (const auto& w : round.changed) serving[w] = round.version;
    std::string out;
    if (round.watched) {
      ASSERT_EQ(deployAndWatch().status, "succeeded");
    } else {
      WaitedDeploy d = deployAndWait();
      ASSERT_EQ(d.exitCode, 0) << d.out << d.err;
      out = d.out;
    }
    std::vector<std::string> answers, expected;
    for (const auto& w : kWorkers) {
      answers.push_back(callOnce(w));
      expected.push_back("200 " + w + " v" + std::to_string(serving[w]));
    }
    EXPECT_EQ(answers, expected) << out;
  }
}

// A rollback is live when it says it succeeded too: every worker answers from the version rolled
// back to, at once.
TEST_F(DeployLive, ARollbackAnswersFromTheEarlierVersionTheMomentItSucceeds) {
  commitVersion(1, kWorkers);
  Watched first = deployAndWatch();
  ASSERT_EQ(first.status, "succeeded");
  for (int v = 2; v <= 3; ++v) {
    commitVersion(v, kWorkers);
    ASSERT_EQ(deployAndWatch().status, "succeeded");
    Watched back = deployAndWatch({"rollback", first.id});
    ASSERT_EQ(back.status, "succeeded");
    for (const auto& w : kWorkers) EXPECT_EQ(callOnce(w), "200 " + w + " v1") << "after rolling back from v" << v;
  }
}

// A worker whose process cannot start although its module loaded (here it runs out of memory
// only once it serves, i.e. after the load check) fails the deployment; its steps are undone and
// the version before keeps answering, then and after the next reconciliation.
TEST_F(DeployLive, AWorkerThatCannotStartFailsTheDeploymentAndTheOldVersionKeepsAnswering) {
  commitVersion(1, kWorkers);
  WaitedDeploy first = deployAndWait();
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

  // The load check ends as soon as the module is imported; a real process then starts its
  // timers, and this one fills its memory from the first tick.
  const std::string hog =
      "const hold = [];\nsetTimeout(() => { for (;;) hold.push(new Array(1e6).fill(1)); }, 0);\n"
      "export default { fetch() { return new Response('api v2'); } };\n";
  commitFiles({{"dist/api.js", hog}, {"dist/web.js", answering("web v2")}}, "Version 2");
  WaitedDeploy second = deployAndWait();
  EXPECT_NE(second.exitCode, 0) << second.out;
  EXPECT_THAT(second.out, HasSubstr("Worker 'api' cannot start")) << second.out;
  EXPECT_THAT(second.events, Contains("Its steps were undone; what ran before keeps serving.")) << second.out;
  EXPECT_EQ(callOnce("api"), "200 api v1");
  EXPECT_EQ(callOnce("web"), "200 web v1");

  // Fixed, the same change goes through.
  commitFiles({{"dist/api.js", answering("api v3")}}, "Version 3");
  WaitedDeploy third = deployAndWait();
  ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
  EXPECT_EQ(callOnce("api"), "200 api v3");
  EXPECT_EQ(callOnce("web"), "200 web v2");
}

// A destroy that says it worked has stopped its workers: none answers once vmr destroy returns.
TEST_F(DeployLive, NoWorkerAnswersOnceDestroyReturns) {
  commitVersion(1, kWorkers);
  WaitedDeploy first = deployAndWait();
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  auto r = vmr({"destroy", "--stack", "shop", "--env", "production", "--confirm", "shop-production", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const auto& w : kWorkers) EXPECT_THAT(callOnce(w), StartsWith("404 ")) << w;
}

}  // namespace
}  // namespace e2e

#endif
