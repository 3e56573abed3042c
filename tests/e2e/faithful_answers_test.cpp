// Odd but well-formed service answers and stored values, through the real binary against a
// scripted service on 127.0.0.1: numbers print as the service wrote them, cut or mangled text
// still shows, far dates are dates, a blank slug is refused, and a result that cannot be written
// is not reported as success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/service_env.h"
#include "support/json.h"

namespace e2e {
namespace {

using testutil::RecordedRequest;
using testutil::Reply;

#define FFFD "\xEF\xBF\xBD"

const std::string kDeployments = "/api/v1/stacks/shop/deployments";

class Faithful : public ::testing::Test, public ServiceEnv {
 protected:
  testutil::ProcessResult vmr(std::vector<std::string> args) { return run(std::move(args)); }

  // Runs `script` in /bin/sh with the binary as $0 and `args` after it, in the same setting as
  // `run`.
  testutil::ProcessResult shell(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, VMR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ProcessOptions opts;
    opts.env = {{"HOME", home.str()},
                {"VELMORA_BASE_URL", service.origin()},
                {"VELMORA_TOKEN", kPersonalToken}};
    opts.cwd = home.str();
    return testutil::runProcess(argv, opts);
  }

  std::string eventsURL(const std::string& id) const {
    return service.origin() + kDeployments + "/" + id + "/events";
  }
};

TEST_F(Faithful, NumbersPrintAsTheServiceWroteThem) {
  service.reply("GET", kDeployments, 200,
                R"({"deployments": [{"id": -0, "status": "succeeded", "environment": "production"}]})");
  auto status = vmr({"status", "--stack", "shop"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Deployment -0: succeeded\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Events: " + eventsURL("-0") + "\n"), std::string::npos) << status.out;

  // Beyond the range of a double, and the JSON output keeps the text as well.
  service.reply("GET", kDeployments + "/7", 200, R"({"id": 1e400, "status": "failed", "n": -0.0})");
  auto huge = vmr({"status", "7", "--stack", "shop"});
  ASSERT_EQ(huge.exitCode, 0) << huge.err;
  EXPECT_NE(huge.out.find("Deployment 1e400: failed\n"), std::string::npos) << huge.out;
  auto json = vmr({"status", "7", "--stack", "shop", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"id\": 1e400,\n  \"n\": -0.0,\n  \"status\": \"failed\"\n}\n");

  service.reply("GET", kDeployments + "/5/events", 200,
                R"([{"seq": -0, "message": "zero"}, {"seq": 12, "level": "warn", "message": "twelve"}])");
  auto logs = vmr({"logs", "5", "--stack", "shop"});
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_EQ(logs.out, "  -0  info     zero\n  12  warn     twelve\n");
  auto logsJson = vmr({"logs", "5", "--stack", "shop", "--json"});
  ASSERT_EQ(logsJson.exitCode, 0) << logsJson.err;
  EXPECT_EQ(logsJson.out,
            "{\n  \"deployment\": 5,\n  \"events\": [\n    {\n      \"message\": \"zero\",\n      \"seq\": -0\n"
            "    },\n    {\n      \"level\": \"warn\",\n      \"message\": \"twelve\",\n      \"seq\": 12\n    }\n  ]\n}\n");
}

TEST_F(Faithful, TokenListKeepsIdsAndReadsTheWholeCalendar) {
  service.reply("GET", "/api/v1/stacks/shop/tokens", 200, R"([
    {"id": -0, "name": "zero", "scopes": [1e400, "read"], "expires_at": "0001-01-01T00:00:00Z"},
    {"id": 123456789012345678901234567890, "name": "big", "scopes": ["deploy"],
     "expires_at": "9999-12-31T23:59:59Z"},
    {"id": "7", "name": "old", "scopes": [], "expires_at": "1600-02-29T12:00:00+01:00"}
  ])");
  auto r = vmr({"tokens", "list", "--stack", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID                              NAME  PREFIX  SCOPES       ENV  EXPIRES                    STATUS\n"
            "------------------------------  ----  ------  -----------  ---  -------------------------  -------\n"
            "-0                              zero  -       1e400, read  -    0001-01-01T00:00:00Z       expired\n"
            "123456789012345678901234567890  big   -       deploy       -    9999-12-31T23:59:59Z       active\n"
            "7                               old   -       -            -    1600-02-29T12:00:00+01:00  expired\n");
}

TEST_F(Faithful, ExpiryDatesAcrossTheCalendar) {
  service.reply("POST", "/api/v1/stacks/shop/tokens", 201, R"({"token": "vmr_secret"})");
  struct Case {
    const char* expires;
    int exitCode;
    const char* sent;  // the "expires" member of the request, or the error line
  } cases[] = {
      {"9999-12-31", 0, "9999-12-31T00:00:00+00:00"},
      {"9999-12-31T23:59:59Z", 0, "9999-12-31T23:59:59+00:00"},
      {"2300-06-01T12:00:00+02:00", 0, "2300-06-01T10:00:00+00:00"},
      {"0001-01-01", 2, "error: --expires must be in the future.\n"},
      {"1600-01-01T00:00:00Z", 2, "error: --expires must be in the future.\n"},
      {"9999-12-31T23:59:59-01:00", 2, "error: Use a duration such as 30d or an ISO 8601 date.\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.count();
    auto r = vmr({"tokens", "create", "--stack", "shop", "--name", "ci", "--scopes", "deploy",
                  "--expires", c.expires});
    ASSERT_EQ(r.exitCode, c.exitCode) << c.expires << ": " << r.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(r.err, c.sent) << c.expires;
      EXPECT_EQ(service.count(), before) << c.expires;
      continue;
    }
    auto body = support::parseJson(service.requests().back().body);
    ASSERT_TRUE(body.has_value()) << c.expires;
    ASSERT_NE(body->find("expires"), nullptr) << c.expires;
    EXPECT_EQ(body->find("expires")->asString(), c.sent) << c.expires;
    EXPECT_NE(r.out.find("Expires: " + std::string(c.sent) + "\n"), std::string::npos) << r.out;
  }
}

// A service that cuts text inside an emoji sends a lone surrogate escape; a broken proxy may
// pass raw invalid bytes. Both show as U+FFFD, and the rest of the answer is used.
TEST_F(Faithful, DamagedTextShowsAsReplacementCharacters) {
  service.reply("GET", "/api/v1/stacks/shop", 200,
                "{\"name\": \"Caf\\u00e9 \\ud83d\", \"slug\": \"shop\", \"repo_url\": \"git\xff\xfe\","
                " \"default_branch\": \"ma\xe2\x82in\"}");
  auto show = vmr({"stack", "show", "shop"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out, "Name: Caf\xc3\xa9 " FFFD "\nSlug: shop\nRepository: git" FFFD FFFD
                      "\nBranch: ma" FFFD "in\nEnvironments: -\n");

  service.reply("GET", kDeployments + "/9", 200,
                R"({"id": 9, "status": "failed", "error": "disk \ud800 full"})");
  auto status = vmr({"status", "9", "--stack", "shop"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Error: disk " FFFD " full\n"), std::string::npos) << status.out;

  service.reply("GET", kDeployments + "/9/events", 200,
                R"({"events": [{"seq": 1, "message": "half \udc00 of a pair"}]})");
  auto logs = vmr({"logs", "9", "--stack", "shop"});
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_EQ(logs.out, "   1  info     half " FFFD " of a pair\n");

  // An error answer keeps the service's own message and code.
  service.reply("GET", "/api/v1/stacks/broken", 400,
                R"({"code": "invalid_field", "message": "Name \ud83d is cut", "details": [
                    {"path": "name", "message": "bad \udfff"}]})");
  auto failed = vmr({"stack", "show", "broken"});
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_EQ(failed.err, "error: Name " FFFD " is cut (invalid_field)\nerror: name: bad " FFFD "\n");
}

TEST_F(Faithful, CredentialsFileWithTextAfterTheObjectIsRefused) {
  service.reply("GET", "/api/v1/stacks", 200, "[]");
  const auto file = home.path() / ".config" / "velmora" / "credentials.json";
  std::filesystem::create_directories(file.parent_path());

  testutil::writeFile(file, "{\"token\": \"t\"} junk");
  auto bad = vmr({"stack", "list"});
  EXPECT_EQ(bad.exitCode, 4);
  EXPECT_EQ(bad.err, "error: " + file.string() + " is not valid JSON. Run `vmr login` again.\n");
  EXPECT_EQ(service.count(), 0u);

  testutil::writeFile(file, "{\"token\": \"t\"}\n  \n");
  auto good = vmr({"stack", "list"});
  EXPECT_EQ(good.exitCode, 0) << good.err;
}

TEST_F(Faithful, BlankStackSlugIsRefusedBeforeAnyRequest) {
  service.reply("GET", "/api/v1/stacks", 200, R"([{"slug": "shop"}])");
  for (const char* slug : {"", "  ", "\t"}) {
    auto r = vmr({"stack", "show", slug});
    EXPECT_EQ(r.exitCode, 2) << '"' << slug << '"';
    EXPECT_EQ(r.err,
              "error: Set a stack slug that starts with a lowercase letter and uses lowercase "
              "letters, numbers, and hyphens.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(Faithful, ResultThatCannotBeWrittenFails) {
  service.reply("GET", kDeployments, 200, R"([{"id": 3, "status": "succeeded"}])");
  service.reply("GET", "/api/v1/stacks/shop", 200, R"({"name": "Shop", "slug": "shop"})");
  service.reply("GET", kDeployments + "/3/events", 200, R"([{"seq": 1, "message": "m"}])");
  for (const char* command : {"status --stack shop", "status --stack shop --json", "stack show shop",
                              "logs 3 --stack shop", "--version"}) {
    auto r = shell(std::string("\"$0\" ") + command + " >/dev/full");
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.err, "error: Could not write the output.\n") << command;
  }
}

// `vmr logs 5 | head -1`: the reader is gone before the first line is written. The answer is
// held back until the reading side has closed its end, so the order is certain.
TEST_F(Faithful, ClosedPipeEndsQuietly) {
  const auto closed = home.path() / "reader-closed";
  const auto code = home.path() / "exit-code";
  service.on("GET", kDeployments + "/5/events", [&](const RecordedRequest&) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(closed); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply{200, R"([{"seq": 1, "message": "one"}, {"seq": 2, "message": "two"}])", {}};
  });
  // SIGPIPE is ignored, as many parents leave it, so the write itself reports the closed pipe.
  auto r = shell(
      "trap '' PIPE; { \"$0\" logs 5 --stack shop; echo $? >\"$2\"; } | { exec 0<&-; : >\"$1\"; }",
      {closed.string(), code.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::readFile(code), "1\n");
}

}  // namespace
}  // namespace e2e
