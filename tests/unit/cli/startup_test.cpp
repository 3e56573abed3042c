// Start-up stays cheap because the HTTP library is only opened by the first request: commands
// that never talk to the service must not load it at all.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include "unit/api/test_server.h"

namespace cli {
namespace {

#ifdef VMR_CURL_DLOPEN

// The dynamic loader names every object it maps when LD_DEBUG=files is set.
testutil::ProcessResult runTraced(const testutil::TempDir& home, std::vector<std::string> args,
                                  std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), VMR_BINARY);
  testutil::ProcessOptions opts;
  opts.env = std::move(env);
  opts.env["HOME"] = home.str();
  opts.env["LD_DEBUG"] = "files";
  opts.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return testutil::runProcess(args, opts);
}

TEST(StartUp, CommandsThatStayLocalNeverLoadTheHttpLibrary) {
  testutil::TempDir home;
  testutil::writeFile(home / "velmora.yaml", "version: 2\nstack: shop\n");
  const std::string manifest = (home / "velmora.yaml").string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"--version"}, 0}, {{"--help"}, 0}, {{"plan", "--manifest", manifest}, 2}};
  for (const auto& c : cases) {
    auto r = runTraced(home, c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << c.args[0];
  }
}

TEST(StartUp, TheFirstRequestLoadsTheHttpLibrary) {
  testutil::TempDir home;
  apitest::TestServer server;
  server.handle([](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(R"({"stacks": []})", "application/json");
  });
  auto r = runTraced(home, {"stack", "list"},
                     {{"VELMORA_BASE_URL", server.origin()}, {"VELMORA_TOKEN", "token"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("libcurl.so.4"), std::string::npos);
  EXPECT_EQ(server.count(), 1u);
}

#endif

}  // namespace
}  // namespace cli
