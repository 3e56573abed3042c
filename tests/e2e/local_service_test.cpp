// The real vmr against the real vmr-local: a repository set up with `vmr init` goes through plan,
// deploy, updates, orphans, secrets, deploy tokens, repeated deploys, a service restart, rollback
// and destroy. Lines that vmr writes are checked exactly; what the service chooses to say (event
// texts, reasons, error messages) only loosely.
#ifdef VMR_LOCAL_BINARY

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "e2e/local_fixture.h"
#include "support/file.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joinLines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The rows of a plan table as "op kind name", in the order printed.
std::vector<std::string> planRows(const std::string& out) {
  std::vector<std::string> rows;
  bool inTable = false;
  for (const auto& l : lines(out)) {
    if (l.starts_with("Summary: ")) break;
    if (inTable) {
      std::istringstream fields(l);
      std::string op, kind, name;
      fields >> op >> kind >> name;
      rows.push_back(op + " " + kind + " " + name);
    }
    if (l.starts_with("--")) inTable = true;
  }
  return rows;
}

std::string summaryOf(const std::string& out) {
  for (const auto& l : lines(out))
    if (l.starts_with("Summary: ")) return l;
  return "";
}

// One event line: the sequence number right-aligned in four columns, the level padded to seven.
const std::regex& eventLine() {
  static const std::regex re(R"(^ {0,3}(\d+)  ([a-z]+) *  (.+)$)");
  return re;
}

// What `deploy --wait` or `rollback --wait` printed on success.
struct Waited {
  std::string id;
  std::vector<std::string> events;  // the event lines, as printed
};

}  // namespace

namespace e2e {

class LocalE2E : public LocalService {
 protected:
  std::string eventsURL(const std::string& id) const {
    return origin() + "/api/v1/stacks/shop/deployments/" + id + "/events";
  }

  // Logged in with the personal token, stack "shop" created, and a repository with the manifest
  // of `vmr init` and the worker it names, committed on main.
  void setUpProject() {
    auto login = vmr({"login", "--base-url", origin(), "--token", personalToken()});
    ASSERT_EQ(login.exitCode, 0) << login.err;
    EXPECT_EQ(login.out, "Logged in to " + origin() + ".\n");
    EXPECT_EQ(login.err, "");

    auto stack = vmr({"stack", "create", "shop"});
    ASSERT_EQ(stack.exitCode, 0) << stack.err;
    EXPECT_EQ(stack.out, "Created stack shop.\n");

    auto init = vmr({"init", "--stack", "shop"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_THAT(init.out, StartsWith("Created velmora.yaml.\nCreated .github/workflows/velmora-deploy.yml.\n"));
    ASSERT_THAT(readProjectFile("velmora.yaml"), HasSubstr("main: ./dist/api.js\n"));

    writeProjectFile("dist/api.js", "export default { fetch() { return new Response('v1'); } };\n");
    commitAll("First worker");
  }

  // Inserts `text` after the first occurrence of `after` in the manifest.
  void editManifest(const std::string& after, const std::string& text) {
    std::string m = readProjectFile("velmora.yaml");
    auto at = m.find(after);
    ASSERT_NE(at, std::string::npos) << "no " << after << " in\n" << m;
    m.insert(at + after.size(), text);
    writeProjectFile("velmora.yaml", m);
  }

  void removeFromManifest(const std::string& text) {
    std::string m = readProjectFile("velmora.yaml");
    auto at = m.find(text);
    ASSERT_NE(at, std::string::npos) << "no " << text << " in\n" << m;
    m.erase(at, text.size());
    writeProjectFile("velmora.yaml", m);
  }

  // A plan that succeeded: its environment line, its rows and its summary.
  std::vector<std::string> plan(const std::string& summary) {
    auto r = vmr({"plan"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Environment: production\nManifest: "));
    EXPECT_EQ(summaryOf(r.out), summary) << r.out;
    return planRows(r.out);
  }

  // Checks the whole output of a waited deployment that succeeded and returns its id and events.
  Waited checkWaited(const testutil::ProcessResult& r) {
    Waited w;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    if (ls.size() < 3) {
      ADD_FAILURE() << "too short:\n" << r.out;
      return w;
    }
    std::smatch m;
    static const std::regex first(R"(^Deployment (\d+) ([a-z]+)\.$)");
    if (!std::regex_match(ls[0], m, first)) {
      ADD_FAILURE() << "first line: " << ls[0];
      return w;
    }
    w.id = m[1];
    EXPECT_EQ(ls[1], "Events: " + eventsURL(w.id));
    EXPECT_EQ(ls.back(), "Deployment " + w.id + " succeeded.");
    // Every event once, in order, although the wait fetched them over several polls.
    long last = 0;
    for (std::size_t i = 2; i + 1 < ls.size(); ++i) {
      std::smatch e;
      if (!std::regex_match(ls[i], e, eventLine())) {
        ADD_FAILURE() << "not an event line: " << ls[i];
        continue;
      }
      EXPECT_EQ(ls[i], fmt::sprintf("%4s  %-7s  %s", e[1].str(), e[2].str(), e[3].str()));
      long seq = std::stol(e[1]);
      EXPECT_GT(seq, last) << r.out;
      last = seq;
      w.events.push_back(ls[i]);
    }
    EXPECT_FALSE(w.events.empty()) << r.out;
    return w;
  }

  Waited deployAndWait() { return checkWaited(vmr({"deploy", "--wait"})); }

  // The status lines of a finished deployment; the time stamps are the service's.
  void expectStatus(const std::string& id, const std::string& status, const std::string& commit,
                    std::vector<std::string> args = {"status"}) {
    auto r = vmr(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 8u) << r.out;
    EXPECT_EQ(ls[0], "Deployment " + id + ": " + status);
    EXPECT_EQ(ls[1], "Environment: production");
    EXPECT_EQ(ls[2], "Commit: " + commit);
    EXPECT_EQ(ls[3], "Ref: main");
    EXPECT_THAT(ls[4], StartsWith("Created: 20"));
    EXPECT_THAT(ls[5], StartsWith("Started: 20"));
    EXPECT_THAT(ls[6], StartsWith("Finished: 20"));
    EXPECT_EQ(ls[7], "Events: " + eventsURL(id));
  }
};

TEST_F(LocalE2E, RepositoryFromFirstPlanToDestroy) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  std::string firstCommit = head();

  EXPECT_THAT(plan("Summary: 1 create"), ElementsAre("create worker api"));
  Waited first = deployAndWait();
  ASSERT_FALSE(first.id.empty());
  expectStatus(first.id, "succeeded", firstCommit);
  expectStatus(first.id, "succeeded", firstCommit, {"status", first.id});

  // logs prints exactly the events that the wait printed.
  auto logs = vmr({"logs", first.id});
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_EQ(logs.out, joinLines(first.events));

  EXPECT_THAT(plan("Summary: 1 noop"), ElementsAre("noop worker api"));

  // A changed worker is an update.
  writeProjectFile("dist/api.js", "export default { fetch() { return new Response('v2'); } };\n");
  commitAll("Second worker");
  std::string secondCommit = head();
  EXPECT_THAT(plan("Summary: 1 update"), ElementsAre("update worker api"));
  Waited second = deployAndWait();
  EXPECT_NE(second.id, first.id);
  expectStatus(second.id, "succeeded", secondCommit);

  // A new resource is created beside the unchanged worker.
  editManifest("resources:\n", "  cache:\n    kind: kv\n");
  commitAll("Add a cache");
  EXPECT_THAT(plan("Summary: 1 create, 1 noop"), ElementsAre("noop worker api", "create kv cache"));
  deployAndWait();

  // Dropped from the manifest, it keeps running: an orphan, and a warning while deploying.
  removeFromManifest("  cache:\n    kind: kv\n");
  commitAll("Drop the cache");
  EXPECT_THAT(plan("Summary: 1 noop, 1 orphan"), ElementsAre("noop worker api", "orphan kv cache"));
  Waited orphaned = deployAndWait();
  bool warned = false;
  for (const auto& e : orphaned.events)
    warned = warned || (e.find("  warn ") != std::string::npos && e.find("cache") != std::string::npos);
  EXPECT_TRUE(warned) << joinLines(orphaned.events);

  // Destroying that one resource ends the orphan.
  auto destroyOne = vmr({"destroy", "--env", "production", "--resource", " cache ", "--confirm",
                         "shop-production", "--yes"});
  ASSERT_EQ(destroyOne.exitCode, 0) << destroyOne.err;
  EXPECT_EQ(destroyOne.out, "Destroying cache in shop/production.\n");
  EXPECT_THAT(plan("Summary: 1 noop"), ElementsAre("noop worker api"));

  // Rolling back to the first deployment brings its code back, so the repository's worker is an
  // update again.
  Waited rolledBack = checkWaited(vmr({"rollback", first.id, "--wait"}));
  EXPECT_GT(std::stol(rolledBack.id), std::stol(orphaned.id));
  expectStatus(rolledBack.id, "succeeded", firstCommit);
  EXPECT_THAT(plan("Summary: 1 update"), ElementsAre("update worker api"));

  // Destroying the environment leaves nothing running.
  auto destroyAll = vmr({"destroy", "--env", "production", "--confirm", "shop-production", "--yes"});
  ASSERT_EQ(destroyAll.exitCode, 0) << destroyAll.err;
  EXPECT_EQ(destroyAll.out, "Destroying every resource in shop/production.\n");
  EXPECT_EQ(destroyAll.err, "");
  EXPECT_THAT(plan("Summary: 1 create"), ElementsAre("create worker api"));
}

TEST_F(LocalE2E, SecretReferencedButNotSetStopsPlanAndDeployUntilSet) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  editManifest("    kind: worker\n", "    env:\n      API_TOKEN: {secret: API_TOKEN}\n");

  auto planned = vmr({"plan"});
  EXPECT_EQ(planned.exitCode, 2) << planned.out << planned.err;
  EXPECT_THAT(planRows(planned.out), ElementsAre("create worker api"));
  auto errors = lines(planned.err);
  ASSERT_EQ(errors.size(), 1u) << planned.err;
  EXPECT_THAT(errors[0], StartsWith("error: "));
  EXPECT_THAT(errors[0], HasSubstr("API_TOKEN"));

  auto refused = vmr({"deploy", "--wait"});
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("error: "));
  EXPECT_THAT(refused.err, HasSubstr("API_TOKEN"));
  auto none = vmr({"status"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "No deployments yet.\n");

  const std::string value = "s3cret-Value-4711";
  testutil::ProcessOptions piped = options();
  piped.stdinData = value + "\r\n";
  auto set = testutil::runProcess({VMR_BINARY, "secrets", "set", "API_TOKEN"}, piped);
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "Set API_TOKEN for shop/production.\n");
  auto listed = vmr({"secrets", "list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_THAT(listed.out, StartsWith("KEY        UPDATED\n---------  "));
  EXPECT_THAT(listed.out, HasSubstr("\nAPI_TOKEN  20"));

  EXPECT_THAT(plan("Summary: 1 create"), ElementsAre("create worker api"));
  Waited done = deployAndWait();
  ASSERT_FALSE(done.id.empty());

  // The value was sent once and is kept nowhere in readable form.
  EXPECT_THAT(testutil::readFile(logFile()), Not(HasSubstr(value)));
  for (const auto& f : std::filesystem::recursive_directory_iterator(dataDir())) {
    if (f.is_regular_file()) {
      EXPECT_THAT(testutil::readFile(f.path()), Not(HasSubstr(value))) << f.path();
    }
  }
}

TEST_F(LocalE2E, DeployTokenWithOnlyPlanScopeCannotDeploy) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  auto created = vmr({"tokens", "create", "--name", "ci", "--scopes", "plan"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.err, "warning: Store this token now; it cannot be shown again.\n");
  auto ls = lines(created.out);
  ASSERT_EQ(ls.size(), 6u) << created.out;
  EXPECT_EQ(ls[0], "Token: ci");
  EXPECT_EQ(ls[1], "Scopes: plan");
  EXPECT_EQ(ls[2], "");
  std::string token = ls[3];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(ls[4], "");
  EXPECT_EQ(ls[5], "Use it as the VELMORA_TOKEN CI secret.");

  // The way CI runs it: token and origin from the environment, no stored credentials used.
  std::map<std::string, std::string> ci = {{"VELMORA_TOKEN", token}, {"VELMORA_BASE_URL", origin()}};
  auto planned = vmr({"plan"}, ci);
  EXPECT_EQ(planned.exitCode, 0) << planned.err;
  EXPECT_THAT(planRows(planned.out), ElementsAre("create worker api"));

  auto refused = vmr({"deploy", "--wait"}, ci);
  EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("error: "));
  EXPECT_EQ(lines(refused.err).size(), 1u) << refused.err;

  auto none = vmr({"status"});
  EXPECT_EQ(none.out, "No deployments yet.\n");
}

TEST_F(LocalE2E, SameDeployAgainReturnsTheSameDeployment) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  Waited first = deployAndWait();
  ASSERT_FALSE(first.id.empty());

  auto again = vmr({"deploy"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Deployment " + first.id + " succeeded.\nEvents: " + eventsURL(first.id) + "\n");

  // Waiting on it again shows the same events and ends at once.
  Waited rewaited = deployAndWait();
  EXPECT_EQ(rewaited.id, first.id);
  EXPECT_EQ(rewaited.events, first.events);

  auto json = vmr({"deploy", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto answer = parseJson(json.out);
  const support::Json* d = answer.find("deployment");
  ASSERT_TRUE(d && d->find("id")) << json.out;
  EXPECT_EQ(d->find("id")->numberText(), first.id);

  // Only one deployment exists; asking for a redeploy makes a second one.
  auto missing = vmr({"status", std::to_string(std::stol(first.id) + 1)});
  EXPECT_EQ(missing.exitCode, 2) << missing.out << missing.err;
  EXPECT_THAT(missing.err, StartsWith("error: "));
  Waited redeployed = checkWaited(vmr({"deploy", "--redeploy", "--wait"}));
  EXPECT_EQ(std::stol(redeployed.id), std::stol(first.id) + 1);
}

TEST_F(LocalE2E, RestartKeepsStacksDeploymentsSecretsAndTokens) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  Waited first = deployAndWait();
  ASSERT_FALSE(first.id.empty());
  testutil::ProcessOptions piped = options();
  piped.stdinData = "value\n";
  ASSERT_EQ(testutil::runProcess({VMR_BINARY, "secrets", "set", "LOG_KEY"}, piped).exitCode, 0);
  auto created = vmr({"tokens", "create", "--name", "ci", "--scopes", "plan,read"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  std::string deployToken = lines(created.out).at(3);
  std::string tokenFile = testutil::readFile(dataDir() / "personal-token");

  int port = service().port();
  EXPECT_EQ(stopService(), 0);
  ASSERT_NO_FATAL_FAILURE(startService(port));
  EXPECT_EQ(testutil::readFile(dataDir() / "personal-token"), tokenFile);

  // The stored login still works, and everything is as it was.
  expectStatus(first.id, "succeeded", head());
  auto logs = vmr({"logs", first.id});
  EXPECT_EQ(logs.out, joinLines(first.events));
  EXPECT_THAT(plan("Summary: 1 noop"), ElementsAre("noop worker api"));
  auto listed = vmr({"secrets", "list"});
  EXPECT_THAT(listed.out, HasSubstr("\nLOG_KEY  "));
  auto stacks = vmr({"stack", "list"});
  EXPECT_THAT(stacks.out, HasSubstr("\nshop "));
  auto withToken = vmr({"plan"}, {{"VELMORA_TOKEN", deployToken}, {"VELMORA_BASE_URL", origin()}});
  EXPECT_EQ(withToken.exitCode, 0) << withToken.err;

  EXPECT_EQ(stopService(SIGINT), 0);
}

// A port of 127.0.0.1 that nothing listens on now.
int unusedPort() {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

TEST_F(LocalE2E, SecondServiceCannotShareThePortOrTheDataFolder) {
  ASSERT_NO_FATAL_FAILURE(setUpProject());
  testutil::TempDir other{"vmr-local-other"};

  // Another store on the same port would be handed some of the connections.
  LocalProcess samePort;
  auto failed = samePort.start(other / "data", service().port(), other / "port.log");
  ASSERT_TRUE(failed.has_value()) << "a second service listens on port " << service().port();
  EXPECT_EQ(samePort.stop(), 1);
  EXPECT_THAT(testutil::readFile(other / "port.log"),
              HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(service().port())));

  // Nor may two services answer for workers on one apps port, where requests would alternate
  // between them: the first on a fixed apps port starts, the second stops before it touches its
  // data folder.
  const std::string apps = std::to_string(unusedPort());
  LocalProcess fixedApps;
  ASSERT_EQ(fixedApps.start(other / "apps-first", 0, other / "apps-first.log", {"--apps-port", apps}),
            std::nullopt);
  LocalProcess sameApps;
  failed = sameApps.start(other / "apps-second", 0, other / "apps-second.log", {"--apps-port", apps});
  ASSERT_TRUE(failed.has_value()) << "a second service answers for workers on port " << apps;
  EXPECT_EQ(sameApps.stop(), 1);
  EXPECT_THAT(testutil::readFile(other / "apps-second.log"),
              HasSubstr("cannot listen on 127.0.0.1:" + apps + " for workers: the port is in use"));
  EXPECT_THAT(testutil::readFile(other / "apps-second.log"), HasSubstr("--apps-port 0"));
  EXPECT_FALSE(std::filesystem::exists(other / "apps-second"));
  EXPECT_EQ(fixedApps.stop(), 0);

  // A second service on the same store would fail the first one's running deployments.
  LocalProcess sameData;
  failed = sameData.start(dataDir(), 0, other / "data.log");
  ASSERT_TRUE(failed.has_value()) << "a second service opened " << dataDir();
  EXPECT_EQ(sameData.stop(), 1);
  EXPECT_THAT(testutil::readFile(other / "data.log"), HasSubstr("in use by another vmr-local"));

  // The first one serves every request as before.
  for (int i = 0; i < 8; ++i) {
    auto r = vmr({"stack", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nshop "));
  }
  EXPECT_FALSE(deployAndWait().id.empty());
}

TEST_F(LocalE2E, DataFolderOthersCanWriteIsRefused) {
  testutil::TempDir other{"vmr-local-open"};
  std::filesystem::path open = other / "data";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  LocalProcess refused;
  ASSERT_TRUE(refused.start(open, 0, other / "service.log").has_value());
  EXPECT_EQ(refused.stop(), 1);
  EXPECT_EQ(testutil::readFile(other / "service.log"),
            "vmr-local: " + open.string() +
                " can be written by other users; make it owner-only (chmod 700)\n");
  EXPECT_FALSE(std::filesystem::exists(open / "personal-token"));
}

}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
