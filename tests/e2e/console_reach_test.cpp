// Nothing a worker controls ever carries the console's session, and the console's sign-in is
// not a guessing game: a hostname route at an address or at localhost is refused before anything
// changes, the apps port takes the console's cookie out of every request, and wrong tokens are
// slowed and logged as what they are. Through the real vmr-local, vmr and engine.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ConsoleReach : public e2e::RuntimeService {
 protected:
  std::string cookieName() const { return "vmr_console_" + std::to_string(service().port()); }

  // A try at the sign-in form, sent as the console's own page sends it.
  httplib::Result signIn(const std::string& token) {
    httplib::Client c("127.0.0.1", service().port());
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers h = {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}};
    return c.Post("/console/login", h, "token=" + token, "application/x-www-form-urlencoded");
  }

  // Lines of the request log for the sign-in form, by status.
  int loggedSignIns(int status) const {
    const std::string log = testutil::readFile(logFile());
    const std::regex line("(^|\n)\\S+ POST /console/login " + std::to_string(status) + " ");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
  }
};

std::string manifestWithRoute(const std::string& hostname) {
  return R"({"version": 1, "stack": "alpha", "environments": {"production": {"branch": "main"}},
             "resources": {"web": {"kind": "worker", "main": "web.js", "routes": [{"hostname": ")" +
         hostname + R"("}]}}})";
}

TEST_F(ConsoleReach, ARouteAtAnAddressOrLocalhostIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(vmr({"login", "--base-url", origin(), "--token", personalToken()}).exitCode, 0);
  ASSERT_EQ(vmr({"stack", "create", "alpha"}).exitCode, 0);
  const std::string path = "error: resources.web.routes[0].hostname: ";
  const std::string address = " reads as an IPv4 address; a hostname route takes a name, so that no worker is sent "
                              "the cookies a browser keeps for an address, the console's session among them.\n";
  struct Case {
    std::string hostname;
    std::string error;  // what `vmr plan` says
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", path + "127.0.0.1" + address},
      {"127.1", path + "127.1" + address},
      {"2130706433", path + "2130706433" + address},
      {"localhost", path + "localhost is where the console answers; a hostname route takes a name of its own.\n"},
      {"api.localhost", path + "api.localhost is under localhost, kept for the console and for builtin routes "
                               "(<worker>.<environment>.<stack>.localhost); a hostname route takes a name of its "
                               "own.\n"},
      // The manifest's own checks take no brackets, colons or final dots: vmr stops first.
      {"[::1]", "error: resources.web.routes.0.hostname: Enter a valid hostname.\n"},
      {"LOCALHOST.", "error: resources.web.routes.0.hostname: Enter a valid hostname.\n"},
  };
  testutil::writeFile(project() / "web.js", "export default { fetch() { return new Response('web'); } };\n");
  for (const auto& c : cases) {
    writeProjectFile("velmora.yaml", manifestWithRoute(c.hostname));
    commitAll("Route " + c.hostname);
    auto planned = vmr({"plan"});
    EXPECT_EQ(planned.exitCode, 2) << c.hostname << "\n" << planned.out << planned.err;
    EXPECT_THAT(planned.err, HasSubstr(c.error)) << c.hostname;
  }

  // A deployment is refused the same way, and nothing is deployed.
  writeProjectFile("velmora.yaml", manifestWithRoute("127.0.0.1"));
  commitAll("Route 127.0.0.1 again");
  auto deployed = vmr({"deploy", "--wait"});
  EXPECT_EQ(deployed.exitCode, 2) << deployed.out << deployed.err;
  EXPECT_THAT(deployed.err, HasSubstr("resources.web.routes[0].hostname: 127.0.0.1" + address.substr(0, 20)));
  EXPECT_THAT(deployed.err, HasSubstr("(hostname_reserved)"));
  EXPECT_EQ(vmr({"status"}).out, "No deployments yet.\n");

  // Names that only look like those are a worker's own.
  writeProjectFile("velmora.yaml", manifestWithRoute("localhost.example.com"));
  commitAll("Route a name");
  auto named = vmr({"plan"});
  EXPECT_EQ(named.exitCode, 0) << named.out << named.err;
}

TEST_F(ConsoleReach, TheWorkerNeverSeesTheConsolesCookie) {
  createStack();
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
                       "resources": {"echo": {"kind": "worker", "main": "echo.js", "routes": [{"builtin": true}]}}})",
                   {{"echo", R"(export default {
  async fetch(request) {
    const body = request.body ? await request.text() : '';
    return new Response(`${request.headers.get('cookie')}|${body}`);
  },
};
)"}}),
            0);
  const std::string host = builtinHost("echo");
  ASSERT_TRUE(eventually([&] { return call(host, "/").status == 200; }));
  httplib::Client c("127.0.0.1", service().appsPort());
  c.set_read_timeout(std::chrono::seconds(30));
  // The console's cookie among others, a line of nothing else, and that of another vmr-local's
  // console (a browser sends every one of them to every port of 127.0.0.1).
  const httplib::Headers headers = {
      {"Host", host},
      {"Cookie", "theme=dark; " + cookieName() + "=session-of-the-console; cart=\"a b\""},
      {"Cookie", cookieName() + "=session-of-the-console"},
      {"Cookie", "vmr_console_1=another; lang=en"},
  };
  // The engine joins the lines with "; ", as browsers send one line.
  const std::string seen = "theme=dark; cart=\"a b\"; lang=en";
  // Requests without a body go through the event loop over a kept connection, or on a thread
  // when none is idle; one with a body always goes on a thread.
  for (int i = 0; i < 4; ++i) {
    auto r = c.Get("/", headers);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, seen + "|") << i;
  }
  auto posted = c.Post("/", headers, "a body", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, seen + "|a body");
  auto alone = c.Get("/", {{"Host", host}, {"Cookie", cookieName() + "=x"}});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->body, "null|") << "a Cookie line with nothing else left is dropped";
}

TEST_F(ConsoleReach, WrongTokensAreSlowedAndLoggedAsFailures) {
  const std::string wrong = "not-the-token";
  std::atomic<int> unauthorized = 0, tooMany = 0, other = 0;
  // A burst side by side: the free failures are checked, the rest refused unread.
  auto started = std::chrono::steady_clock::now();
  // Forty: enough to pass the free failures many times over, and every one is answered.
  constexpr int kBurst = 40;
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.emplace_back([&] {
      auto r = signIn(wrong);
      int status = r ? r->status : 0;
      (status == 401 ? unauthorized : status == 429 ? tooMany : other)++;
    });
  for (auto& t : burst) t.join();
  bool quick = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900);
  EXPECT_EQ(other, 0);
  if (quick) {
    EXPECT_EQ(unauthorized, 5);
  }
  EXPECT_LE(unauthorized, 6);
  EXPECT_EQ(unauthorized + tooMany, kBurst);

  // Even the right token waits its turn, and is told how long.
  auto refused = signIn(personalToken());
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 429);
  const int wait = std::stoi(refused->get_header_value("Retry-After"));
  if (quick) {
    EXPECT_EQ(wait, 1);
  }
  EXPECT_THAT(refused->body, HasSubstr("Too many wrong tokens were sent from this address; try again in " +
                                       std::to_string(wait) + " s."));
  EXPECT_THAT(refused->body, HasSubstr("<form")) << "the form is shown again";
  EXPECT_FALSE(refused->has_header("Set-Cookie"));

  // Each failure past the free ones doubles the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * wait + 100));
  auto again = signIn(wrong);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  const std::string doubled = std::to_string(2 * wait);
  EXPECT_THAT(again->body, HasSubstr("That is not the personal token of this vmr-local. The next try waits " +
                                     doubled + " s."));
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  auto soon = signIn(personalToken());
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->status, 429);
  EXPECT_EQ(soon->get_header_value("Retry-After"), doubled);

  // Once the wait is over the right token signs in, and the count starts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 * wait + 100));
  auto in = signIn(personalToken());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  EXPECT_EQ(in->get_header_value("Location"), "/");
  EXPECT_THAT(in->get_header_value("Set-Cookie"), StartsWith(cookieName() + "="));
  auto fresh = signIn(wrong);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 401);
  EXPECT_THAT(fresh->body, Not(HasSubstr("The next try waits")));

  // The log tells each failure from the one success, and names it.
  EXPECT_EQ(loggedSignIns(303), 1);
  const std::string log = testutil::readFile(logFile());
  EXPECT_THAT(log, HasSubstr(" wrong_token\n"));
  EXPECT_THAT(log, HasSubstr(" too_many_tries\n"));
  // So is a page refused for its Host.
  httplib::Client c("127.0.0.1", service().port());
  auto foreign = c.Get("/login", {{"Host", "rebound.example:" + std::to_string(service().port())}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_THAT(testutil::readFile(logFile()), HasSubstr(" GET /login 403 "));
  EXPECT_THAT(testutil::readFile(logFile()), HasSubstr(" foreign_host\n"));
  EXPECT_EQ(loggedSignIns(401), unauthorized + 2);
  EXPECT_EQ(loggedSignIns(429), tooMany + 2);
  EXPECT_THAT(testutil::readFile(logFile()), Not(HasSubstr(personalToken())));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
