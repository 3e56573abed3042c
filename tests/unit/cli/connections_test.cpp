// Following a deployment polls the service many times; every poll must go over the connection
// the command already has instead of opening a new one.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "cli/commands/wait.h"
#include "support/test_util.h"
#include "unit/api/test_server.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

struct Streams {
  StringReader in;
  StringWriter out;
  StringWriter err;
  Output o{in, out, err};
};

bool isDeployment(const httplib::Request& req) {
  return req.method == "GET" && req.path == "/api/v1/stacks/shop/deployments/7";
}

// The deployment runs until it has been polled `polls` times; events arrive one per poll.
void scriptDeployment(apitest::TestServer& server, int polls) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  server.handle([seen, polls](const httplib::Request& req, httplib::Response& res, int) {
    if (req.method == "POST") {
      res.set_content(R"({"deployment": {"id": 7, "status": "queued"}})", "application/json");
    } else if (isDeployment(req)) {
      const int n = ++*seen;
      res.set_content(n >= polls ? R"({"id": 7, "status": "succeeded"})"
                                 : R"({"id": 7, "status": "running"})",
                      "application/json");
    } else {
      res.set_content("[{\"seq\": " + std::to_string(seen->load() + 1) + ", \"message\": \"step\"}]",
                      "application/json");
    }
  });
}

std::size_t deploymentPolls(const apitest::TestServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.method == "GET" && r.target == "/api/v1/stacks/shop/deployments/7";
  return n;
}

TEST(Connections, TwentyPollsOfAWaitShareOneConnection) {
  apitest::TestServer server;
  scriptDeployment(server, 20);
  api::Client client{server.origin(), "token", "1.0.5"};
  support::Context ctx;
  Streams s;
  const std::array<std::chrono::nanoseconds, 1> quick{std::chrono::milliseconds(2)};
  auto status = waitFor(ctx, s.o, client, "shop", "7", std::chrono::minutes(1), quick);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(deploymentPolls(server), 20u);
  EXPECT_GE(server.count(), 40u);  // a status and an events request per poll
  EXPECT_EQ(server.connections(), 1u);
}

// The real binary, as a user runs it.
class BinaryConnections : public ::testing::Test {
 protected:
  testutil::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VMR_BINARY);
    testutil::ProcessOptions opts;
    opts.cwd = dir.str();
    opts.env = {{"HOME", dir.str()},
                {"VELMORA_BASE_URL", server.origin()},
                {"VELMORA_TOKEN", "token"},
                {"GIT_CEILING_DIRECTORIES", dir.path().parent_path().string()}};
    opts.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "GITHUB_SHA", "GITHUB_REF", "GITEA_SHA", "GITEA_REF",
                     "CI_COMMIT_SHA", "CI_COMMIT_REF_NAME"};
    opts.timeout = 30s;
    return testutil::runProcess(args, opts);
  }

  testutil::TempDir dir;
  apitest::TestServer server;
};

TEST_F(BinaryConnections, LogsFollowKeepsOneConnectionAcrossPolls) {
  // Three polls keep the test short: the command waits 1 s and 2 s between them.
  scriptDeployment(server, 3);
  auto r = run({"logs", "7", "--follow", "--stack", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(deploymentPolls(server), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(BinaryConnections, DeployWaitUsesTheDeployConnectionForItsPolls) {
  testutil::writeFile(dir / "velmora.yaml",
                      "version: 1\nstack: shop\nenvironments:\n  production:\n    branch: main\n"
                      "resources:\n  api:\n    kind: worker\n    main: src/api.js\n");
  testutil::writeFile(dir / "src/api.js", "export default {};\n");
  scriptDeployment(server, 1);
  auto r = run({"deploy", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(deploymentPolls(server), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace cli
