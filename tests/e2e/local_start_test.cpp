// What vmr-local tells a newcomer at start and in its request log: the login command that works
// as printed, a refused port that says why and leaves the data folder alone, "~" in --data=, and
// log lines with a UTC time and the error code of failed requests.
#ifdef VMR_LOCAL_BINARY
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/local_fixture.h"

namespace {

using ::testing::HasSubstr;

class LocalStart : public e2e::LocalService {};

// The line after "log in with: " in the service's log.
std::string loginHint(const std::string& log) {
  static const std::regex hint("(^|\n)log in with: ([^\n]*)\n");
  std::smatch m;
  return std::regex_search(log, m, hint) ? m[2].str() : "";
}

TEST_F(LocalStart, PrintedLoginCommandWorksAsPasted) {
  const std::string command = loginHint(testutil::readFile(logFile()));
  ASSERT_EQ(command, "vmr login --base-url " + origin() + " < " + (dataDir() / "personal-token").string());

  // Run by a shell with the vmr under test first on the PATH, as a user would paste it.
  auto o = options();
  const char* path = std::getenv("PATH");
  o.env["PATH"] = std::filesystem::path(VMR_BINARY).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
  auto login = testutil::runProcess({"/bin/sh", "-c", command}, o);
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in to " + origin() + ".\n");
  auto stacks = vmr({"stack", "list"});
  EXPECT_EQ(stacks.exitCode, 0) << stacks.err;
}

TEST_F(LocalStart, PortInUseIsExplainedAndTheDataFolderLeftAlone) {
  testutil::TempDir other{"vmr-local-port"};
  e2e::LocalProcess second;
  ASSERT_TRUE(second.start(other / "data", service().port(), other / "service.log").has_value());
  EXPECT_EQ(second.stop(), 1);
  const std::string log = testutil::readFile(other / "service.log");
  EXPECT_THAT(log, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(service().port()) +
                             ": the port is in use"));
  EXPECT_THAT(log, HasSubstr("--port 0"));
  EXPECT_FALSE(std::filesystem::exists(other / "data")) << "created before the port was held";
}

TEST_F(LocalStart, DataOptionExpandsTildeAfterEquals) {
  // A folder others can write is refused at once, naming the folder: a way to see which path
  // "--data=~/open" became without keeping a service running.
  testutil::TempDir home{"vmr-local-home"};
  std::filesystem::create_directories(home / "open");
  ::chmod((home / "open").c_str(), 0777);
  testutil::ProcessOptions o;
  o.clearEnv = true;
  o.env = {{"HOME", home.str()}};
  auto r = testutil::runProcess({VMR_LOCAL_BINARY, "--port", "0", "--apps-port", "0", "--data=~/open"}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vmr-local: " + (home / "open").string() +
                       " can be written by other users; make it owner-only (chmod 700)\n");
}

TEST_F(LocalStart, RequestLogHasUtcTimeAndErrorCodes) {
  ASSERT_EQ(vmr({"login", "--base-url", origin(), "--token", personalToken()}).exitCode, 0);
  ASSERT_EQ(vmr({"stack", "create", "shop"}).exitCode, 0);
  EXPECT_NE(vmr({"stack", "show", "nosuch"}).exitCode, 0);
  EXPECT_NE(vmr({"stack", "list"}, {{"VELMORA_TOKEN", "wrong"}, {"VELMORA_BASE_URL", origin()}}).exitCode, 0);

  const std::string log = testutil::readFile(logFile());
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)";
  // Success: no code. Failure: the code from the answer's body, never anything else of it.
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + time + R"( POST /\S+ 201 \S+ms\n)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + time + R"( GET /\S*nosuch\S* 404 \S+ms [a-z_]+\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + time + R"( GET /\S+ 401 \S+ms [a-z_]+\n)"))) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr(personalToken())));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
