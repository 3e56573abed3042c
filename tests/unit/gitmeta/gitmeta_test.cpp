// Git metadata from real repositories in temporary directories, and from CI variables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "gitmeta/gitmeta.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

namespace {

const char* const ciVariables[] = {"GITHUB_SHA", "GITEA_SHA", "CI_COMMIT_SHA",
                                   "GITHUB_REF", "GITEA_REF", "CI_COMMIT_REF_NAME"};

// Sets a variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class GitMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git here must not see the user's configuration or a repository above the temp folder.
    for (auto [k, v] : {std::pair{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                        {"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "t@example.test"},
                        {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "t@example.test"}})
      env_.emplace_back(std::make_unique<ScopedEnv>(k, v));
    env_.emplace_back(std::make_unique<ScopedEnv>(
        "GIT_CEILING_DIRECTORIES", dir_.path().parent_path().string()));
    for (const char* v : ciVariables) env_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }

  void setEnv(const std::string& name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "git", "-C", dir_.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testutil::runProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
  }

  // A repository with one commit on `branch`.
  std::string repoWithCommit(const std::string& branch) {
    git({"init", "-q", "-b", branch});
    testutil::writeFile(dir_ / "f.txt", "x");
    git({"add", "f.txt"});
    git({"commit", "-q", "-m", "first"});
    return git({"rev-parse", "HEAD"});
  }

  testutil::TempDir dir_{"vmr-gitmeta"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GitMeta, ReadsCommitBranchWithSlashAndCleanOrigin) {
  std::string sha = repoWithCommit("feature/login-2");
  git({"remote", "add", "origin", "https://user:s3cr3t-tok@git.example.test/team/app.git?tok=1#x"});
  auto m = gitmeta::Read(dir_.str());
  EXPECT_EQ(m.commit, sha);
  EXPECT_EQ(m.commit.size(), 40u);
  EXPECT_EQ(m.branch, "feature/login-2");
  EXPECT_EQ(m.repoURL, "https://git.example.test/team/app.git");
}

TEST_F(GitMeta, DetachedCheckoutHasNoBranch) {
  std::string sha = repoWithCommit("main");
  git({"checkout", "-q", "--detach"});
  git({"remote", "add", "origin", "git@git.example.test:team/app.git"});
  auto m = gitmeta::Read(dir_.str());
  EXPECT_EQ(m.commit, sha);
  EXPECT_EQ(m.branch, "");
  EXPECT_EQ(m.repoURL, "git@git.example.test:team/app.git");
}

TEST_F(GitMeta, RepositoryWithoutCommitsOrOrigin) {
  git({"init", "-q", "-b", "main"});
  EXPECT_EQ(gitmeta::Read(dir_.str()), gitmeta::Metadata{});
}

TEST_F(GitMeta, UncommittedChangesOfTheNamedFilesOnly) {
  repoWithCommit("main");
  testutil::writeFile(dir_ / "other.txt", "not asked about");
  EXPECT_FALSE(gitmeta::HasUncommittedChanges(dir_.str(), {"f.txt"}));
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"edited", [&] { testutil::writeFile(dir_ / "f.txt", "y"); }},
      {"staged",
       [&] {
         testutil::writeFile(dir_ / "f.txt", "y");
         git({"add", "f.txt"});
       }},
      {"deleted", [&] { std::filesystem::remove(dir_ / "f.txt"); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(gitmeta::HasUncommittedChanges(dir_.str(), {"f.txt"})) << c.what;
    git({"reset", "-q", "--hard"});
  }
  testutil::writeFile(dir_ / "dist/new.js", "new");
  EXPECT_TRUE(gitmeta::HasUncommittedChanges(dir_.str(), {"f.txt", "dist/new.js"})) << "untracked";
  EXPECT_FALSE(gitmeta::HasUncommittedChanges((dir_ / "dist").string(), {"../f.txt"}));
}

TEST_F(GitMeta, OutsideARepositoryEverythingIsEmptyAndQuiet) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto m = gitmeta::Read(dir_.str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m, gitmeta::Metadata{});
  EXPECT_FALSE(gitmeta::HasUncommittedChanges(dir_.str(), {"f.txt"}));
}

TEST_F(GitMeta, CiVariablesComeFirst) {
  repoWithCommit("main");
  git({"remote", "add", "origin", "https://git.example.test/team/app"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string commit;  // "" means: from git
    std::string branch;
  };
  const std::vector<Case> cases = {
      {{{"GITHUB_SHA", "  "}, {"GITEA_SHA", " abc123 "}, {"CI_COMMIT_SHA", "zzz"}}, "abc123", "main"},
      {{{"CI_COMMIT_SHA", "c1"}, {"GITHUB_REF", "refs/heads/release/2024.1"}}, "c1", "release/2024.1"},
      {{{"GITEA_REF", "refs/tags/v1.2"}}, "", "refs/tags/v1.2"},
      {{{"GITHUB_REF", "\t"}, {"CI_COMMIT_REF_NAME", "develop"}}, "", "develop"},
      {{{"GITHUB_REF", "HEAD"}}, "", ""},
  };
  const std::string sha = git({"rev-parse", "HEAD"});
  for (const auto& tc : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [k, v] : tc.vars) vars.emplace_back(std::make_unique<ScopedEnv>(k, v));
    auto m = gitmeta::Read(dir_.str());
    EXPECT_EQ(m.commit, tc.commit.empty() ? sha : tc.commit);
    EXPECT_EQ(m.branch, tc.branch);
    EXPECT_EQ(m.repoURL, "https://git.example.test/team/app");  // always asked of git
  }
}

TEST_F(GitMeta, FirstEnv) {
  setEnv("VMR_T_A", " ");
  setEnv("VMR_T_B", "\u00a0 two \n");
  setEnv("VMR_T_C", "three");
  env_.emplace_back(std::make_unique<ScopedEnv>("VMR_T_UNSET", std::nullopt));
  EXPECT_EQ(gitmeta::firstEnv({"VMR_T_UNSET", "VMR_T_A", "VMR_T_B", "VMR_T_C"}), "two");
  EXPECT_EQ(gitmeta::firstEnv({"VMR_T_C", "VMR_T_B"}), "three");
  EXPECT_EQ(gitmeta::firstEnv({"VMR_T_UNSET", "VMR_T_A"}), "");
  EXPECT_EQ(gitmeta::firstEnv({}), "");
}

TEST_F(GitMeta, RunPassesArgumentsAsIsAndGivesUpOnHangingGit) {
  // A stand-in "git" first on the search path.
  testutil::TempDir bin("vmr-fakegit");
  testutil::writeFile(bin / "git",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = hang ]; then exec sleep 30; fi\n"
                      "if [ \"$1\" = fail ]; then echo out; exit 1; fi\n"
                      "printf '[%s]' \"$@\"; pwd\n");
  ::chmod((bin / "git").c_str(), 0755);
  setEnv("PATH", bin.str() + ":" + std::getenv("PATH"));

  EXPECT_EQ(gitmeta::run(dir_.str(), {"a b", "$(id)", "*"}),
            "[a b][$(id)][*]" + std::filesystem::canonical(dir_.path()).string());
  EXPECT_EQ(gitmeta::run(dir_.str(), {"fail"}), "");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gitmeta::run(dir_.str(), {"hang"}), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);

  setEnv("PATH", bin.str() + "/nothing-here");
  EXPECT_EQ(gitmeta::run(dir_.str(), {"rev-parse", "HEAD"}), "");
}

TEST(Sanitise, RemovesCredentialsQueryAndFragmentFromHttpUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://user:tok@git.example.test/o/r.git?token=x#frag", "https://git.example.test/o/r.git"},
      {"HTTPS://x-access-token:ghs_abc@git.example.test/o/r", "https://git.example.test/o/r"},
      {"http://tok@git.example.test:8080/o/r.git", "http://git.example.test:8080/o/r.git"},
      {"https://git.example.test", "https://git.example.test"},
      {"https://git.example.test/", "https://git.example.test/"},
      {"https://git.example.test?q=1", "https://git.example.test"},
      {"https://u:p@[::1]:3000/o/r", "https://[::1]:3000/o/r"},
      {"https://git.example.test/a/../b", "https://git.example.test/a/../b"},
      {"git@git.example.test:o/r.git", "git@git.example.test:o/r.git"},
      {"ssh://git@git.example.test/o/r.git", "ssh://git@git.example.test/o/r.git"},
      {"git://git.example.test/o/r.git", "git://git.example.test/o/r.git"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"/srv/r.git", "/srv/r.git"},
      // An http URL that cannot be read may still hold a secret: it is dropped.
      {"https://user:tok@[git.example.test/o/r", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gitmeta::sanitise(in), want) << in;
}

}  // namespace
