// `vmr-local dev DIR`: the service, the stack and a deployment of the working tree in one
// command, and a new deployment on every save. The test edits files the way an editor does and
// polls the worker's URL (bounded) until the new text answers; a broken save shows its
// file:line:column while the previous version keeps serving.
#ifdef VMR_LOCAL_BINARY

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dev_fixture.h"
#include "e2e/local_fixture.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

using e2e::DevProcess;
using e2e::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Processes whose command line mentions `text` (a node process of a worker names its folder).
int processesMentioning(const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = testutil::readFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) ++n;
  }
  return n;
}

class DevLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(home());
    git({"init", "-q", "-b", "main"});
    write("velmora.yaml",
          "version: 1\n"
          "stack: shop\n"
          "environments:\n"
          "  production: {}\n"
          "resources:\n"
          "  api:\n"
          "    kind: worker\n"
          "    main: ./dist/api.js\n");
    write("dist/api.js", answering("one"));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "First worker"});
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "--- vmr-local dev ---\n" << dev_.output() << "---\n";
  }

  static std::string answering(const std::string& text) {
    return "export default {\n"
           "  fetch() {\n"
           "    console.log('served " + text + "');\n"
           "    return new Response('" + text + "');\n"
           "  },\n"
           "};\n";
  }

  // Writes through a new file and a rename, as many editors save.
  void write(const std::string& rel, const std::string& content) {
    fs::path target = project() / rel;
    fs::create_directories(target.parent_path());
    fs::path temp = target;
    temp += ".swp";
    testutil::writeFile(temp, content);
    fs::rename(temp, target);
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=Test", "-c", "user.email=t@example.com",
                               "-C", project().string()});
    testutil::ProcessOptions o;
    o.clearEnv = true;
    o.env = env();
    auto r = testutil::runProcess(args, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    last_ = r.out;
  }

  std::string head() {
    git({"rev-parse", "HEAD"});
    return last_.substr(0, last_.find('\n'));
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", (root_ / "xdg").string()},
            {"GIT_CEILING_DIRECTORIES", root_.str()},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  // The worker's answer on the apps port: "STATUS BODY", or "" without one.
  std::string get(const std::string& worker) {
    httplib::Client c("127.0.0.1", dev_.port("workers on"));
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get("/", {{"Host", worker + ".production.shop.localhost"}});
    return r ? std::to_string(r->status) + " " + r->body : "";
  }

  // The commit recorded for the newest deployment, through the service's own API.
  std::string lastCommit(const fs::path& dataDir) {
    std::string token = testutil::readFile(dataDir / "personal-token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    httplib::Client c("127.0.0.1", dev_.port("listening on"));
    auto r = c.Get("/api/v1/stacks/shop/deployments?environment=production&limit=1",
                   {{"Authorization", "Bearer " + token}});
    if (!r) return "";
    auto v = support::parseJson(r->body);
    const support::Json* list = v ? v->find("deployments") : nullptr;
    if (!list || !list->isArray() || list->asArray().empty()) return "";
    const support::Json* commit = list->asArray().front().find("commit_sha");
    return commit && commit->isString() ? commit->asString() : "";
  }

  fs::path project() const { return root_ / "shop"; }
  fs::path home() const { return root_ / "home"; }

  testutil::TempDir root_{"vmr-dev-e2e"};
  DevProcess dev_;
  std::string last_;
};

TEST_F(DevLoop, SaveDeploysBrokenCodeKeepsTheOldVersionAndCtrlCStops) {
  dev_.start({project().string(), "--port", "0", "--apps-port", "0"}, env(), root_ / "dev.out");
  ASSERT_TRUE(eventually([&] { return dev_.port("workers on") > 0; })) << dev_.output();
  std::string apps = std::to_string(dev_.port("workers on"));

  // Its own data folder under the data home, the stack made, the committed tree deployed.
  fs::path dataDir;
  ASSERT_TRUE(eventually([&] {
    std::string out = dev_.output();
    std::smatch data;
    if (!std::regex_search(out, data, std::regex("(^|\n)data in ([^\n]+)\n"))) return false;
    dataDir = data[2].str();
    return true;
  }));
  EXPECT_THAT(dataDir.string(), ::testing::StartsWith((root_ / "xdg" / "vmr-local-dev" / "shop-").string()));
  ASSERT_TRUE(eventually([&] { return get("api") == "200 one"; })) << get("api");
  EXPECT_THAT(dev_.output(), HasSubstr("Created stack shop.\n"));
  EXPECT_THAT(dev_.output(), HasSubstr("api is live:\n  http://api.production.shop.localhost:" + apps + "/\n"));
  EXPECT_EQ(lastCommit(dataDir), head());

  // A save deploys the working tree, recorded as a commit with uncommitted changes.
  write("dist/api.js", answering("two"));
  ASSERT_TRUE(eventually([&] { return get("api") == "200 two"; })) << get("api");
  EXPECT_EQ(lastCommit(dataDir), head() + "+dirty");
  EXPECT_TRUE(eventually([&] { return dev_.output().find("api | served two\n") != std::string::npos; }));

  // A broken save: the error with its place in the file, and the previous version still answers.
  write("dist/api.js", "export default {\n  fetch() { return new Response('three')); },\n};\n");
  ASSERT_TRUE(eventually([&] {
    return dev_.output().find("dist/api.js:2:41: SyntaxError: Unexpected token ')'") != std::string::npos;
  }));
  EXPECT_EQ(get("api"), "200 two");

  // Undone: what runs is what the tree holds again, and nothing is deployed for it.
  write("dist/api.js", answering("two"));
  ASSERT_TRUE(eventually([&] {
    return dev_.output().find("Back to what was deployed last; it keeps serving.\n") != std::string::npos;
  }));

  // Fixed again.
  write("dist/api.js", answering("three"));
  ASSERT_TRUE(eventually([&] { return get("api") == "200 three"; })) << get("api");

  // The manifest is watched too, and so is the file of a worker it gains.
  write("dist/admin.js", answering("admin"));
  std::string manifest = testutil::readFile(project() / "velmora.yaml");
  write("velmora.yaml", manifest + "  admin:\n    kind: worker\n    main: dist/admin.js\n");
  ASSERT_TRUE(eventually([&] { return get("admin") == "200 admin"; })) << get("admin");
  write("dist/admin.js", answering("admin two"));
  ASSERT_TRUE(eventually([&] { return get("admin") == "200 admin two"; })) << get("admin");
  EXPECT_EQ(get("api"), "200 three");

  // A manifest problem is shown as vmr shows it, and nothing is deployed.
  write("velmora.yaml", manifest + "  admin:\n    kind: worker\n    main: dist/missing.js\n");
  ASSERT_TRUE(eventually([&] {
    return dev_.output().find("resources.admin.main: Worker file 'dist/missing.js' does not exist.") !=
           std::string::npos;
  }));
  EXPECT_EQ(get("admin"), "200 admin two");

  // Output goes to a file here: no colour codes.
  EXPECT_THAT(dev_.output(), Not(HasSubstr("\x1b[")));

  // Ctrl+C: a clean stop, no worker process left, the user's own vmr files untouched.
  EXPECT_EQ(dev_.stop(SIGINT), 0);
  EXPECT_TRUE(get("api").empty());
  EXPECT_EQ(processesMentioning(dataDir.string()), 0);
  EXPECT_FALSE(fs::exists(home() / ".config")) << "dev wrote into the user's home";
}

// Secrets under dev come from .velmora.secrets beside the manifest: a missing one is pointed at
// the file once, a value written there is set and deployed, a change deploys again, and the file
// is kept out of git (or, when git tracks it, not read).
TEST_F(DevLoop, SecretsComeFromTheSecretsFileAndStayOutOfGit) {
  write("velmora.yaml",
        "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n  api:\n    kind: worker\n"
        "    main: ./dist/api.js\n    env:\n      TOKEN: {secret: API_TOKEN}\n");
  write("dist/api.js", "export default { fetch(request, env) { return new Response(`token=${env.TOKEN}`); } };\n");
  dev_.start({project().string(), "--port", "0", "--apps-port", "0"}, env(), root_ / "dev.out");
  const std::string hint = "Secret API_TOKEN is not set: add a line API_TOKEN=VALUE to " +
                           (project() / ".velmora.secrets").string() + ", and dev deploys again with it.";
  ASSERT_TRUE(eventually([&] { return dev_.output().find(hint) != std::string::npos; })) << dev_.output();

  // Written: set and deployed; the file is now ignored through the repository's exclude file.
  write(".velmora.secrets", "# dev only\nAPI_TOKEN=first value\n");
  ASSERT_TRUE(eventually([&] { return get("api") == "200 token=first value"; })) << get("api");
  EXPECT_THAT(testutil::readFile(project() / ".git" / "info" / "exclude"), HasSubstr("\n/.velmora.secrets\n"));
  git({"status", "--porcelain", "--ignored"});
  EXPECT_THAT(last_, HasSubstr("!! .velmora.secrets"));

  // Changed: deployed again with the new value; a broken line changes nothing.
  write(".velmora.secrets", "API_TOKEN=second\n");
  ASSERT_TRUE(eventually([&] { return get("api") == "200 token=second"; })) << get("api");
  write(".velmora.secrets", "API_TOKEN=third\nbroken line\n");
  ASSERT_TRUE(eventually([&] {
    return dev_.output().find(".velmora.secrets: line 2: expected NAME=value") != std::string::npos;
  })) << dev_.output();
  EXPECT_EQ(get("api"), "200 token=second");
  // The hint came once, however often the secret was missing.
  std::string out = dev_.output();
  EXPECT_EQ(out.find(hint), out.rfind(hint));
  EXPECT_EQ(dev_.stop(SIGINT), 0);

  // A file that git tracks is not read, and dev says why.
  git({"add", "-f", ".velmora.secrets"});
  dev_.start({project().string(), "--port", "0", "--apps-port", "0"}, env(), root_ / "dev2.out");
  ASSERT_TRUE(eventually([&] {
    return dev_.output().find(".velmora.secrets is tracked by git, so its values would be in every clone") !=
           std::string::npos;
  })) << dev_.output();
  EXPECT_EQ(dev_.stop(SIGINT), 0);
}

TEST_F(DevLoop, DataOptionAndAStackThatExists) {
  fs::path data = root_ / "own-data";
  dev_.start({"--data", data.string(), "--port", "0", "--apps-port", "0", project().string()}, env(),
             root_ / "dev.out");
  ASSERT_TRUE(eventually([&] { return dev_.port("workers on") > 0 && get("api") == "200 one"; }))
      << dev_.output();
  EXPECT_THAT(dev_.output(), HasSubstr("data in " + data.string() + "\n"));
  EXPECT_THAT(dev_.output(), HasSubstr("\nconsole on http://127.0.0.1:"));
  EXPECT_EQ(dev_.stop(SIGTERM), 0);

  // Again on the same data: the stack is there already, and the same code is deployed again.
  dev_.start({"--data", data.string(), "--port", "0", "--apps-port", "0", project().string()}, env(),
             root_ / "dev2.out");
  ASSERT_TRUE(eventually([&] { return dev_.port("workers on") > 0 && get("api") == "200 one"; }))
      << dev_.output();
  EXPECT_THAT(dev_.output(), Not(HasSubstr("Created stack")));
  EXPECT_EQ(dev_.stop(SIGINT), 0);
}

TEST_F(DevLoop, FolderWithoutAManifestIsRefused) {
  testutil::TempDir empty{"vmr-dev-empty"};
  testutil::ProcessOptions o;
  o.clearEnv = true;
  o.env = env();
  auto r = testutil::runProcess({VMR_LOCAL_BINARY, "dev", empty.str(), "--port", "0", "--apps-port", "0"}, o);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("velmora.yaml"));
  EXPECT_FALSE(fs::exists(root_ / "xdg")) << "a data folder was made for nothing";
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
