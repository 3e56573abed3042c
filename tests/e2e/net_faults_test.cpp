// vmr deploying to vmr-local through the tests' fault-injecting proxy: connections reset before
// and after the service acted, closed without an answer, answers cut in the middle, 503 and 429
// with Retry-After, another program's greeting in place of an answer, stalls. A seeded script decides what each connection meets; whatever it is,
// every distinct deploy ends as exactly one deployment, and every exit code is the one the
// retry rules predict.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <iostream>
#include <random>
#include <regex>
#include <set>

#include "e2e/fault_proxy.h"
#include "e2e/json_member.h"
#include "e2e/local_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Faults : public LocalService {
 protected:
  void SetUp() override {
    LocalService::SetUp();
    direct_ = {{"VELMORA_BASE_URL", origin()}, {"VELMORA_TOKEN", personalToken()}};
    ASSERT_EQ(vmr({"stack", "create", "shop"}, direct_).exitCode, 0);
    ASSERT_EQ(vmr({"init", "--stack", "shop"}, direct_).exitCode, 0);
  }

  void newCommit(int n) {
    writeProjectFile("dist/api.js", "export default { fetch() { return new Response('v" +
                                        std::to_string(n) + "'); } };\n");
    commitAll("Version " + std::to_string(n));
  }

  // The deployments the service holds, newest first.
  std::vector<std::string> deploymentIds() const {
    httplib::Client c("127.0.0.1", service().port());
    auto r = c.Get("/api/v1/stacks/shop/deployments?limit=100",
                   {{"Authorization", "Bearer " + personalToken()}});
    std::vector<std::string> ids;
    if (!r || r->status != 200) {
      ADD_FAILURE() << "listing deployments failed";
      return ids;
    }
    auto v = parseJson(r->body);
    if (const auto* list = v.find("deployments"); list && list->isArray())
      for (const auto& d : list->asArray())
        ids.push_back(support::encode(required(d, {"id"}), {}).value_or("?"));
    return ids;
  }

  std::map<std::string, std::string> direct_;
};

// What `vmr deploy` (a POST with an idempotency key: every failure is retried, at most five
// attempts) must end with for a script of connection faults.
struct Expected {
  int exitCode;
  std::string firstLine;
};

Expected predict(const std::deque<Fault>& script, const std::string& proxyOrigin,
                 const std::string& proxyHost) {
  int attempt = 0;
  for (Fault f : script) {
    ++attempt;
    switch (f) {
      case Fault::pass:
      case Fault::stallThenPass:
        return {0, ""};
      case Fault::cutBody:
        return {5, "error: Could not read the response from " + proxyHost + "."};
      default:
        if (attempt == 5) {
          if (f == Fault::answer503) return {5, "error: Try again. (unavailable)"};
          if (f == Fault::answer429) return {5, "error: Slow down. (rate_limited)"};
          return {5, "error: Could not reach " + proxyOrigin + "."};
        }
    }
  }
  return {0, ""};  // the script ran out: the rest passes
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST_F(Faults, EveryDeployEndsAsExactlyOneDeployment) {
  FaultProxy proxy(service().port());
  const std::string proxyHost = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string proxyOrigin = "http://" + proxyHost;
  const auto viaProxy = std::map<std::string, std::string>{{"VELMORA_BASE_URL", proxyOrigin},
                                                          {"VELMORA_TOKEN", personalToken()}};

  const unsigned seed = 18;
  std::mt19937 rng(seed);
  const Fault retried[] = {Fault::resetBeforeService, Fault::resetAfterService,
                           Fault::closeAfterService, Fault::answer503, Fault::answer429,
                           Fault::notHttp};
  const Fault last[] = {Fault::pass, Fault::pass, Fault::stallThenPass, Fault::cutBody};
  constexpr int kDeploys = 10;
  std::set<std::string> reported;
  std::set<int> exitCodes;
  for (int n = 0; n < kDeploys; ++n) {
    newCommit(n);
    std::deque<Fault> script;
    if (n == 3) {
      // Five failures in a row: the deploy gives up, and the next run starts it.
      script.assign(5, Fault::resetBeforeService);
    } else {
      int faults = static_cast<int>(rng() % 4);
      for (int i = 0; i < faults; ++i) script.push_back(retried[rng() % std::size(retried)]);
      script.push_back(last[rng() % std::size(last)]);
    }
    std::string names;
    for (Fault f : script) names += std::string(" ") + faultName(f);
    SCOPED_TRACE("deploy " + std::to_string(n) + ", seed " + std::to_string(seed) + ":" + names);

    proxy.script(script);
    const std::size_t before = proxy.connections();
    auto r = vmr({"deploy"}, viaProxy);
    Expected want = predict(script, proxyOrigin, proxyHost);
    EXPECT_EQ(r.exitCode, want.exitCode) << r.out << r.err;
    exitCodes.insert(r.exitCode);
    // One connection per attempt, and every scripted step was met.
    EXPECT_EQ(proxy.connections() - before,
              want.exitCode == 0 ? script.size() : std::min<std::size_t>(script.size(), 5))
        << r.err;
    if (want.exitCode != 0) {
      EXPECT_EQ(firstLine(r.err), want.firstLine) << r.err;
      if (script.back() == Fault::cutBody) {
        EXPECT_THAT(r.err, HasSubstr("\n  the connection closed before the whole answer arrived"));
      }
      // Run again, as a user would: the same key finds what the service may already have made.
      proxy.script({});
      r = vmr({"deploy"}, viaProxy);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(^Deployment (\d+) )"))) << r.out;
    EXPECT_TRUE(reported.insert(m[1]).second) << "deployment " << m[1] << " reported twice";
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(exitCodes, (std::set<int>{0, 5}));

  // One deployment per distinct deploy: none lost, none doubled.
  auto ids = deploymentIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), reported);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDeploys));
}

// Another program answering on the service's port is a transport failure like a reset: a GET
// is tried again (and here gets its answer), a POST without an idempotency key is reported once,
// with a cause line that says what happened.
TEST_F(Faults, AnAnswerThatIsNotHttpIsATransportFailure) {
  FaultProxy proxy(service().port());
  const std::string proxyOrigin = "http://127.0.0.1:" + std::to_string(proxy.port());
  const auto viaProxy = std::map<std::string, std::string>{{"VELMORA_BASE_URL", proxyOrigin},
                                                          {"VELMORA_TOKEN", personalToken()}};

  proxy.script({Fault::notHttp});
  auto list = vmr({"stack", "list"}, viaProxy);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("shop"));
  EXPECT_EQ(list.err, "");
  std::vector<std::string> taken;
  for (Fault f : proxy.taken()) taken.push_back(faultName(f));
  EXPECT_EQ(taken, (std::vector<std::string>{"not-http", "pass"}));

  proxy.script({Fault::notHttp});
  auto create = vmr({"stack", "create", "cart"}, viaProxy);
  EXPECT_EQ(create.exitCode, 5);
  EXPECT_EQ(create.err, "error: Could not reach " + proxyOrigin +
                            ".\n  the server's answer is not HTTP (is another program listening "
                            "on this port?)\n");
  EXPECT_EQ(proxy.connections(), 3u);
  // The service never saw the request.
  list = vmr({"stack", "list"}, direct_);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, Not(HasSubstr("cart")));
}

// The same idempotency key with a different request (here the ref: the key covers environment,
// commit, manifest and code) is refused rather than answered with the first deployment.
TEST_F(Faults, ReusedKeyForADifferentRequestIsRefused) {
  newCommit(1);
  auto env = direct_;
  env["GITHUB_SHA"] = head();
  env["GITHUB_REF"] = "refs/heads/main";
  auto first = vmr({"deploy"}, env);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto same = vmr({"deploy"}, env);
  ASSERT_EQ(same.exitCode, 0) << same.err;
  auto idOf = [](const std::string& out) { return out.substr(0, out.find(' ', 11)); };
  EXPECT_EQ(idOf(same.out), idOf(first.out));

  env["GITHUB_REF"] = "refs/heads/feature";
  auto other = vmr({"deploy", "--force"}, env);
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_THAT(other.err, HasSubstr("already used for deployment "));
  EXPECT_THAT(other.err, HasSubstr("--retry"));
  EXPECT_THAT(other.err, HasSubstr("(idempotency_key_reused)\n"));
  EXPECT_EQ(deploymentIds().size(), 1u);

  auto retried = vmr({"deploy", "--force", "--retry"}, env);
  EXPECT_EQ(retried.exitCode, 0) << retried.err;
  EXPECT_EQ(deploymentIds().size(), 2u);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
