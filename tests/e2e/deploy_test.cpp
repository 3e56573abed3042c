// `vmr deploy` against a fake service: the request body and its idempotency key, git metadata
// from a real repository, the answers it accepts, and waiting for the deployment to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <regex>

#include "e2e/deploy_fixture.h"

namespace e2e {
namespace {

using testutil::RecordedRequest;
using testutil::Reply;

const std::string kDeployPath = "/api/v1/stacks/shop/deployments";
const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)";

class Deploy : public Project {
 protected:
  Deploy() { service.reply("POST", kDeployPath, 201, R"({"deployment": {"id": 41, "status": "queued"}})"); }

  // The body of the last deployment request.
  support::Json lastBody() const {
    auto sent = requestsTo("POST", kDeployPath);
    return sent.empty() ? support::Json() : parse(sent.back().body);
  }
  std::string lastKey() const { return str(at(lastBody(), "idempotency_key")); }

  void git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=Dev", "-c", "user.email=dev@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = options();
    auto r = testutil::runProcess(argv, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string gitOut(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testutil::runProcess(argv, options());
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(Deploy, BodyOutsideGitAndIdempotencyKey) {
  auto r = vmr({"deploy"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deployment 41 queued.\nEvents: " + eventsURL("41") + "\n");
  EXPECT_EQ(r.err, "");

  auto sent = requestsTo("POST", kDeployPath);
  ASSERT_EQ(sent.size(), 1u);
  auto body = parse(sent[0].body);
  const std::string key = str(at(body, "idempotency_key"));
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(sent[0].header("Idempotency-Key"), key);
  EXPECT_EQ(str(at(body, "environment")), "production");
  EXPECT_EQ(str(at(body, "commit")), "local");
  EXPECT_EQ(str(at(body, "ref")), "release");  // the environment's branch in the manifest
  EXPECT_EQ(str(at(body, "manifest.resources.api.main")), "src/api.js");
  EXPECT_EQ(str(at(body, "workers.api.code")), kWorkerCode);
  EXPECT_EQ(at(body, "workers.api").asObject().size(), 1u);
  for (const char* absent : {"repo_url", "force"}) EXPECT_EQ(body.find(absent), nullptr) << absent;

  // Same content, same key; the retry and redeploy switches make it new on purpose.
  ASSERT_EQ(vmr({"deploy"}).exitCode, 0);
  EXPECT_EQ(lastKey(), key);
  ASSERT_EQ(vmr({"deploy", "--retry"}).exitCode, 0);
  EXPECT_TRUE(std::regex_match(lastKey(), std::regex(key + ":retry:" + kTimestamp))) << lastKey();
  EXPECT_EQ(requestsTo("POST", kDeployPath).back().header("Idempotency-Key"), lastKey());
  ASSERT_EQ(vmr({"deploy", "--redeploy", "--retry", "--force"}).exitCode, 0);
  EXPECT_TRUE(std::regex_match(
      lastKey(), std::regex(key + ":retry:" + kTimestamp + ":redeploy:" + kTimestamp)))
      << lastKey();
  EXPECT_EQ(at(lastBody(), "force"), support::Json(true));

  // Changed code, or another environment's deploy, is another deployment.
  testutil::writeFile(dir / "src/api.js", kWorkerCode + "// v2\n");
  ASSERT_EQ(vmr({"deploy"}).exitCode, 0);
  EXPECT_NE(lastKey(), key);
  EXPECT_EQ(str(at(lastBody(), "workers.api.code")), kWorkerCode + "// v2\n");
}

TEST_F(Deploy, ManifestWithoutWorkersSendsNoWorkersAndDefaultsRefToMain) {
  testutil::writeFile(dir / "velmora.yaml",
                      "version: 1\nstack: shop\nenvironments:\n  production: {}\n"
                      "resources:\n  db:\n    kind: database\n");
  auto r = vmr({"deploy"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto body = lastBody();
  EXPECT_EQ(body.find("workers"), nullptr);
  EXPECT_EQ(str(at(body, "ref")), "main");
}

TEST_F(Deploy, GitMetadataFromRepositoryWithoutOriginCredentials) {
  git({"init", "-q", "-b", "feature/login", dir.str()});
  git({"-C", dir.str(), "add", "."});
  git({"-C", dir.str(), "commit", "-q", "-m", "first"});
  git({"-C", dir.str(), "remote", "add", "origin",
       "https://deployer:s3cr3t-t0ken@git.example.com/team/shop.git?private=1#top"});
  const std::string head = gitOut({"-C", dir.str(), "rev-parse", "HEAD"});
  ASSERT_EQ(head.size(), 40u);

  auto r = vmr({"deploy"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto body = lastBody();
  EXPECT_EQ(str(at(body, "commit")), head);
  EXPECT_EQ(str(at(body, "ref")), "feature/login");
  EXPECT_EQ(str(at(body, "repo_url")), "https://git.example.com/team/shop.git");
  const std::string gitKey = lastKey();

  // CI variables win over the repository.
  auto o = options();
  o.env["GITHUB_SHA"] = "  ";
  o.env["GITEA_SHA"] = "cafe1234";
  o.env["GITHUB_REF"] = "refs/heads/ci/main";
  ASSERT_EQ(vmr({"deploy"}, o).exitCode, 0);
  body = lastBody();
  EXPECT_EQ(str(at(body, "commit")), "cafe1234");
  EXPECT_EQ(str(at(body, "ref")), "ci/main");
  EXPECT_NE(lastKey(), gitKey);  // the commit is part of the key

  for (const auto& req : service.requests()) {
    std::string everything = req.target + req.body;
    for (const auto& [k, v] : req.headers) everything += k + ":" + v + "\n";
    EXPECT_EQ(everything.find("s3cr3t"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("deployer"), std::string::npos);
  }
}

TEST_F(Deploy, AnswersWithoutUsableDeployment) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> flags;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"deployment_id only", R"({"deployment_id": 7, "status": "running"})", {}, 0,
       "Deployment 7 running.\nEvents: " + eventsURL("7") + "\n", ""},
      {"deployment itself with a text id and no status", R"({"id": "8"})", {}, 0,
       "Deployment 8 queued.\nEvents: " + eventsURL("8") + "\n", ""},
      {"nothing that names a deployment", R"({"status": "queued"})", {}, 5, "",
       "error: The API did not return a deployment.\n"},
      {"deployment without id", R"({"deployment": {"status": "queued"}})", {}, 5, "",
       "error: The API did not return a deployment id.\n"},
      {"json mode prints the answer whole", R"({"deployment": {"id": 9}, "note": "x"})", {"--json"},
       0, "{\n  \"deployment\": {\n    \"id\": 9\n  },\n  \"note\": \"x\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reply("POST", kDeployPath, 200, c.answer);
    std::vector<std::string> args{"deploy"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = vmr(args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Deploy, UnreadableWorkerCodeStopsBeforeAnyRequest) {
  std::filesystem::remove(dir / "src/api.js");
  auto r = vmr({"deploy"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "error: resources.api.main: Worker file 'src/api.js' does not exist.\n");
  EXPECT_EQ(service.count(), 0u);
}

// A deployment that moves one step per poll, and an events endpoint that always sends every
// event so far, so that the client has to drop the repeats itself.
class Waiting : public Deploy {
 protected:
  void script(std::vector<std::string> statuses, std::string error = "") {
    auto polls = std::make_shared<std::atomic<int>>(0);
    service.on("GET", kDeployPath + "/41", [polls, statuses, error](const RecordedRequest&) {
      int n = std::min<int>(++*polls, statuses.size());
      support::Object d{{"id", support::Json(support::Number{"41"})},
                        {"status", support::Json(statuses[n - 1])}};
      if (!error.empty()) d["error"] = support::Json(error);
      return Reply{200, *support::encode(support::Json(support::Object{{"deployment", support::Json(d)}})), {}};
    });
    service.on("GET", kDeployPath + "/41/events", [polls](const RecordedRequest&) {
      static const char* messages[] = {"Queued", R"(Building \u001b[1mapi\u001b[0m)", "Done"};
      std::string events;
      for (int i = 1; i <= std::min(polls->load(), 3); ++i)
        events += std::string(events.empty() ? "" : ",") + R"({"seq": )" + std::to_string(i) +
                  R"(, "message": ")" + messages[i - 1] + "\"}";
      return Reply{200, R"({"events": [)" + events + "]}", {}};
    });
  }
};

TEST_F(Waiting, FollowsQueuedRunningSucceededPrintingEachEventOnce) {
  script({"queued", "running", "succeeded"});
  Stopwatch clock;
  auto r = vmr({"deploy", "--wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Deployment 41 queued.\n"
            "Events: " + eventsURL("41") + "\n"
            "   1  info     Queued\n"
            "   2  info     Building \xEF\xBF\xBD[1mapi\xEF\xBF\xBD[0m\n"
            "   3  info     Done\n"
            "Deployment 41 succeeded.\n");
  EXPECT_EQ(r.err, "");
  // Polls about 0, 1 and 3 seconds after the start.
  EXPECT_GE(clock.seconds(), 2.9);
  EXPECT_LT(clock.seconds(), 6.0);

  auto events = requestsTo("GET", kDeployPath + "/41/events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, kDeployPath + "/41/events?limit=200");
  EXPECT_EQ(events[1].target, kDeployPath + "/41/events?after_seq=1&limit=200");
  EXPECT_EQ(events[2].target, kDeployPath + "/41/events?after_seq=2&limit=200");
}

TEST_F(Waiting, FailedAndQuietAndJsonOutcomes) {
  script({"failed"}, "Build broke.");
  auto r = vmr({"deploy", "--wait"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Deployment 41 queued.\nEvents: " + eventsURL("41") + "\n   1  info     Queued\n");
  EXPECT_EQ(r.err, "error: Deployment 41 failed.\nerror: Build broke.\n");

  // JSON: only the final deployment, and still the failure's exit code.
  auto j = vmr({"deploy", "--wait", "--json"});
  EXPECT_EQ(j.exitCode, 1);
  EXPECT_EQ(j.out, "{\n  \"error\": \"Build broke.\",\n  \"id\": 41,\n  \"status\": \"failed\"\n}\n");
  EXPECT_EQ(j.err, "");

  // Quiet: a success prints nothing after the events.
  script({"succeeded"});
  auto q = vmr({"deploy", "--wait", "-q"});
  EXPECT_EQ(q.exitCode, 0);
  EXPECT_EQ(q.out, "Deployment 41 queued.\nEvents: " + eventsURL("41") + "\n   1  info     Queued\n");
}

TEST_F(Waiting, InterruptEndsTheWaitPromptly) {
  script({"running"});
  auto o = options();
  o.signal = SIGINT;
  o.signalAfter = std::chrono::milliseconds(1500);
  Stopwatch clock;
  auto r = vmr({"deploy", "--wait"}, o);
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_EQ(r.err, "Interrupted.\n");
  // The second sleep would last until about 3 seconds.
  EXPECT_LT(clock.seconds(), 2.7);
  EXPECT_EQ(requestsTo("GET", kDeployPath + "/41").size(), 2u);
}

}  // namespace
}  // namespace e2e
