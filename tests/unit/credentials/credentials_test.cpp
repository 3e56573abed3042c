#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "credentials/credentials.h"
#include "support/test_util.h"

namespace credentials {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder for the duration of a test.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  fs::path folder() const { return home_.path() / ".config" / "velmora"; }
  fs::path file() const { return folder() / "credentials.json"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with(".credentials-")) names.push_back(e.path().string());
    return names;
  }

  testutil::TempDir home_{"vmr-home"};
  std::optional<std::string> savedHome_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(CredentialsTest, PathFollowsHome) {
  EXPECT_EQ(Path().value_or("?"), file().string());
  ::unsetenv("HOME");
  EXPECT_EQ(Path().error(), "Could not find your home directory.");
  EXPECT_EQ(Read().error(), "Could not find your home directory.");
  EXPECT_EQ(Write("https://a", std::nullopt, "t").error(), "Could not find your home directory.");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(Path().error(), "Could not find your home directory.");
}

TEST_F(CredentialsTest, MissingFileIsNotAnError) {
  auto r = Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->found);
  EXPECT_EQ(r->creds, Credentials{});
}

TEST_F(CredentialsTest, WriteFormatModesAndRoundTrip) {
  mode_t old = ::umask(0);  // a permissive umask must not loosen anything
  auto w = Write("https://api.example.com", std::string_view("shop"), "tok&<en>");
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error();

  EXPECT_EQ(testutil::readFile(file()),
            "{\n"
            "  \"base_url\": \"https://api.example.com\",\n"
            "  \"stack\": \"shop\",\n"
            "  \"token\": \"tok\\u0026\\u003cen\\u003e\"\n"
            "}\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(folder().parent_path()), 0700u);
  EXPECT_TRUE(leftovers().empty());

  auto r = Read();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->creds, (Credentials{"https://api.example.com", "shop", "tok&<en>"}));
}

TEST_F(CredentialsTest, ReplacesAnExistingFile) {
  testutil::writeFile(file(), R"({"token": "old", "extra": [1, 2], "base_url": " https://x/ "})");
  ::chmod(file().c_str(), 0644);
  auto before = Read();
  ASSERT_TRUE(before.has_value());
  // Values are kept as stored, untrimmed; unknown keys are ignored.
  EXPECT_EQ(before->creds, (Credentials{" https://x/ ", std::nullopt, "old"}));

  ASSERT_TRUE(Write("https://y", std::nullopt, "new").has_value());
  EXPECT_EQ(testutil::readFile(file()),
            "{\n  \"base_url\": \"https://y\",\n  \"stack\": null,\n  \"token\": \"new\"\n}\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CredentialsTest, StackForms) {
  struct Case {
    std::string content;
    std::optional<std::string> stack;
  };
  const std::vector<Case> cases = {
      {R"({"stack": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"stack": ""})", std::string()},
      {R"({"stack": "web"})", std::string("web")},
      // White space after the object, as editors leave it, is fine.
      {"{\"stack\": \"web\"}\n\n \t\r\n", std::string("web")},
  };
  for (const auto& c : cases) {
    testutil::writeFile(file(), c.content);
    auto r = Read();
    ASSERT_TRUE(r.has_value()) << c.content;
    EXPECT_EQ(r->creds.Stack, c.stack) << c.content;
  }
}

TEST_F(CredentialsTest, MalformedFiles) {
  const std::string p = file().string();
  struct Case {
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", p + " is not valid JSON. Run `vmr login` again."},
      {"{\"token\": ", p + " is not valid JSON. Run `vmr login` again."},
      {R"({"token": "t"} junk)", p + " is not valid JSON. Run `vmr login` again."},
      {R"({"token": "t"}{"token": "u"})", p + " is not valid JSON. Run `vmr login` again."},
      {"[1, 2]", p + " is not valid credentials."},
      {"\"text\"", p + " is not valid credentials."},
      {R"({"token": 42})", p + " has an invalid token."},
      {R"({"base_url": true})", p + " has an invalid base_url."},
      {R"({"stack": 1})", p + " has an invalid stack."},
      {R"({"stack": {"a": 1}, "token": "t"})", p + " has an invalid stack."},
  };
  for (const auto& c : cases) {
    testutil::writeFile(file(), c.content);
    auto r = Read();
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error(), c.message);
  }

  // A folder where the file should be cannot be read.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(Read().error(), "Could not read " + p + ".");
  EXPECT_EQ(Write("https://a", std::nullopt, "secret-token").error(), "Could not write " + p + ".");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CredentialsTest, FolderThatCannotBeCreated) {
  testutil::writeFile(home_.path() / ".config", "not a folder");
  auto w = Write("https://a", std::nullopt, "t");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "Could not create " + folder().string() + ".");
}

TEST_F(CredentialsTest, FailedWriteKeepsThePreviousFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ASSERT_TRUE(Write("https://a", std::nullopt, "first").has_value());
  const std::string before = testutil::readFile(file());
  ::chmod(folder().c_str(), 0500);
  auto w = Write("https://a", std::nullopt, "second");
  ::chmod(folder().c_str(), 0700);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "Could not write " + file().string() + ".");
  EXPECT_EQ(testutil::readFile(file()), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CredentialsTest, ConcurrentWritersLeaveOneCompleteFile) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kRounds; ++i)
        ok = Write("https://w" + std::to_string(w), "s" + std::to_string(i), std::string(500, 'a' + w))
                 .has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto r = Read();
  ASSERT_TRUE(r.has_value()) << r.error();
  // Whoever renamed last, the file is one writer's complete record.
  const auto& c = r->creds;
  ASSERT_EQ(c.Token.size(), 500u);
  int w = c.Token[0] - 'a';
  EXPECT_EQ(c.Token, std::string(500, 'a' + w));
  EXPECT_EQ(c.BaseURL, "https://w" + std::to_string(w));
  EXPECT_EQ(c.Stack, "s" + std::to_string(kRounds - 1));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace credentials
