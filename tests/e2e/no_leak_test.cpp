// Tokens and secret values must never show up where they do not belong. The real vmr runs every
// command of the end-to-end suite against the real vmr-local with a known personal token, deploy
// token, refused token and secret values, given every way the program takes them (options,
// environment, piped input, a terminal). Afterwards none of those values may appear on any
// command's standard output or standard error, in what the terminal echoed, in vmr-local's log
// (its standard error), or in any file under the home folder (temporary files included), the
// project folder (with .git) and the service's data folder.
//
// Two files hold a token by design and are left out of the file scan: the credentials file that
// `vmr login` writes (~/.config/velmora/credentials.json) and the file in which vmr-local hands
// out its personal token (DATA/personal-token). Both must be readable by their owner alone.
// The one place a new deploy token may be shown is the output of the `tokens create` run that
// made it.
#ifdef VMR_LOCAL_BINARY

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/local_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kPipedSecret = "LeakCheck-piped-secret-5d1e9a";
const std::string kOptionSecret = "LeakCheck-option-secret-77c2f0";
const std::string kTypedSecret = "LeakCheck-typed-secret-03b8e4";
// A token the service does not know, shaped like one it hands out.
const std::string kRefusedToken = "vmr_pat_LeakCheckRefused0123456789abcdef";

struct RecordedRun {
  std::string label;
  testutil::ProcessResult result;
};

class NoLeak : public LocalService {
 protected:
  void SetUp() override {
    LocalService::SetUp();
    fs::create_directories(home() / "tmp");
  }

  // Every run gets a private temporary folder inside the scanned home folder.
  testutil::ProcessOptions opts(const std::map<std::string, std::string>& env = {}) const {
    auto o = options();
    o.env["TMPDIR"] = (home() / "tmp").string();
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  const testutil::ProcessResult& run(std::vector<std::string> args, testutil::ProcessOptions o,
                                     int wantExit = 0) {
    std::string label;
    for (const auto& a : args) label += (label.empty() ? "" : " ") + a;
    args.insert(args.begin(), VMR_BINARY);
    runs_.push_back({label, testutil::runProcess(args, o)});
    const auto& r = runs_.back().result;
    EXPECT_EQ(r.exitCode, wantExit) << label << "\n" << r.out << r.err;
    return r;
  }

  const testutil::ProcessResult& run(std::vector<std::string> args, int wantExit = 0) {
    return run(std::move(args), opts(), wantExit);
  }

  const testutil::ProcessResult& piped(std::vector<std::string> args, std::string input,
                                       int wantExit = 0) {
    auto o = opts();
    o.stdinData = std::move(input);
    return run(std::move(args), o, wantExit);
  }

  const testutil::ProcessResult& typed(std::vector<std::string> args, std::string input,
                                       std::string prompt, int wantExit = 0) {
    auto o = opts();
    o.ttyInput = std::move(input);
    o.ttyWaitFor = std::move(prompt);
    return run(std::move(args), o, wantExit);
  }

  // The value may not appear in any run's output but the one named `allowedIn`.
  void expectNotShown(const std::string& what, const std::string& value,
                      const std::string& allowedIn = "") {
    for (const auto& [label, r] : runs_) {
      if (label == allowedIn) continue;
      EXPECT_THAT(r.out, Not(HasSubstr(value))) << what << " on standard output of: " << label;
      EXPECT_THAT(r.err, Not(HasSubstr(value))) << what << " on standard error of: " << label;
      EXPECT_THAT(r.tty, Not(HasSubstr(value))) << what << " echoed by the terminal in: " << label;
    }
    EXPECT_THAT(testutil::readFile(logFile()), Not(HasSubstr(value))) << what << " in vmr-local's log";
  }

  // Every regular file under the three folders, but the two that hold a token by design.
  std::vector<fs::path> scannedFiles() const {
    const fs::path credentials = home() / ".config" / "velmora" / "credentials.json";
    const fs::path handedOut = dataDir() / "personal-token";
    std::vector<fs::path> files;
    for (const fs::path& top : {home(), project(), dataDir()}) {
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (entry.path() == credentials || entry.path() == handedOut) continue;
        files.push_back(entry.path());
      }
    }
    return files;
  }

  std::deque<RecordedRun> runs_;  // references to its elements stay valid as it grows
};

// Read and write for the owner, nothing for anyone else.
void expectOwnerOnly(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
}

TEST_F(NoLeak, TokensAndSecretValuesAppearOnlyWhereTheyAreKept) {
  const std::string pat = personalToken();
  const std::string url = origin();
  // The token the way CI passes it.
  const std::map<std::string, std::string> ci = {{"VELMORA_TOKEN", pat}, {"VELMORA_BASE_URL", url}};

  // Logging in, each way the token can be given; the last one stays stored.
  typed({"login", "--base-url", url}, pat + "\n", "Velmora token: ");
  piped({"login", "--base-url", url, "--stack", "shop"}, pat + "\n");
  run({"login", "--base-url", url, "--token", pat, "--json"});
  run({"login", "--base-url", url, "--token", pat});

  // Stacks and the project.
  run({"stack", "create", "shop"});
  run({"stack", "list"});
  run({"stack", "list", "--json"});
  run({"stack", "show", "shop"});
  run({"stack", "show", "shop", "--json"}, opts(ci));
  run({"init", "--stack", "shop"});
  testutil::writeFile(project() / "dist/api.js", "export default { fetch() { return new Response('v1'); } };\n");
  {
    std::string m = readProjectFile("velmora.yaml");
    const std::string worker = "    kind: worker\n";
    auto at = m.find(worker);
    ASSERT_NE(at, std::string::npos) << m;
    m.insert(at + worker.size(), "    env:\n      API_TOKEN: {secret: API_TOKEN}\n");
    writeProjectFile("velmora.yaml", m);
  }
  commitAll("First worker");

  // Secrets, each way a value can be given.
  piped({"secrets", "set", "API_TOKEN"}, kPipedSecret + "\n");
  run({"secrets", "set", "OPTION_KEY", "--value", kOptionSecret});
  typed({"secrets", "set", "TYPED_KEY"}, kTypedSecret + "\n", "Value for TYPED_KEY: ");
  run({"secrets", "set", "CI_KEY", "--value", kOptionSecret, "--json"}, opts(ci));
  run({"secrets", "list"});
  run({"secrets", "list", "--json"}, opts(ci));

  // Plans and deployments, followed every way.
  run({"plan"});
  run({"plan", "--json"}, opts(ci));
  const auto& deployed = run({"deploy", "--wait"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(deployed.out, m, std::regex("^Deployment (\\d+) "))) << deployed.out;
  const std::string id = m[1];
  run({"deploy", "--redeploy", "--json"}, opts(ci));
  run({"status"});
  run({"status", id, "--json"}, opts(ci));
  run({"logs", id});
  run({"logs", id, "--follow"}, opts(ci));
  run({"rollback", id, "--wait"});
  run({"secrets", "delete", "OPTION_KEY"});

  // A deploy token: shown once when it is made, then only used.
  const auto& created = run({"tokens", "create", "--name", "ci", "--scopes", "plan,deploy,read"});
  std::string deployToken;
  {
    std::string out = created.out;
    auto blank = out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << out;
    deployToken = out.substr(blank + 2, out.find('\n', blank + 2) - blank - 2);
  }
  ASSERT_GE(deployToken.size(), 16u) << created.out;
  const std::string createdLabel = runs_.back().label;
  const std::map<std::string, std::string> deployCi = {{"VELMORA_TOKEN", deployToken},
                                                      {"VELMORA_BASE_URL", url}};
  run({"plan"}, opts(deployCi));
  run({"deploy", "--wait"}, opts(deployCi));
  run({"status", "--json"}, opts(deployCi));
  run({"tokens", "list"});
  const auto& listed = run({"tokens", "list", "--json"});
  std::string tokenId;
  if (auto tokens = parseJson(listed.out); tokens.isArray()) {
    for (const auto& t : tokens.asArray()) {
      const support::Json* name = t.find("name");
      const support::Json* tid = t.find("id");
      if (!name || !name->isString() || name->asString() != "ci" || !tid) continue;
      tokenId = tid->isString() ? tid->asString() : tid->isNumber() ? tid->numberText() : "";
    }
  }
  ASSERT_FALSE(tokenId.empty()) << listed.out;
  run({"tokens", "create", "--name", "short", "--scopes", "read", "--expires", "1d", "--json"});

  // Refused tokens, and a token written into the origin, must not be repeated back.
  run({"plan"}, opts({{"VELMORA_TOKEN", kRefusedToken}, {"VELMORA_BASE_URL", url}}), 4);
  run({"stack", "list", "--token", kRefusedToken, "--base-url", url}, 4);
  run({"secrets", "list", "--token", kRefusedToken, "--base-url", url, "--json"}, 4);
  run({"stack", "list", "--base-url", "http://leak:" + kRefusedToken + "@127.0.0.1:" +
                                          std::to_string(service().port())});
  piped({"secrets", "set", "API_TOKEN", "--token", kRefusedToken, "--base-url", url},
        kPipedSecret + "\n", 4);

  // Revoking, and destroying everything.
  run({"tokens", "revoke", tokenId});
  run({"plan"}, opts(deployCi), 4);
  run({"destroy", "--env", "production", "--confirm", "shop-production", "--yes"});
  // Nothing is left to destroy: the service's refusal is shown.
  run({"destroy", "--env", "production", "--confirm", "shop-production", "--yes", "--json"},
      opts(ci), 2);

  for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
           {"the personal token", pat},
           {"a refused token", kRefusedToken},
           {"a piped secret", kPipedSecret},
           {"a secret given as an option", kOptionSecret},
           {"a typed secret", kTypedSecret}})
    expectNotShown(what, value);
  expectNotShown("the deploy token", deployToken, createdLabel);
  EXPECT_THAT(created.out, HasSubstr(deployToken));

  const auto files = scannedFiles();
  EXPECT_GT(files.size(), 3u);
  for (const auto& f : files) {
    const std::string content = testutil::readFile(f);
    for (const auto& value : {pat, deployToken, kRefusedToken, kPipedSecret, kOptionSecret, kTypedSecret})
      EXPECT_THAT(content, Not(HasSubstr(value))) << f;
  }

  // The two files that do hold a token are the owner's alone, and hold the expected one.
  const fs::path credentials = home() / ".config" / "velmora" / "credentials.json";
  expectOwnerOnly(credentials);
  expectOwnerOnly(dataDir() / "personal-token");
  EXPECT_THAT(testutil::readFile(credentials), HasSubstr(pat));
  EXPECT_THAT(testutil::readFile(credentials), Not(HasSubstr(deployToken)));
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
