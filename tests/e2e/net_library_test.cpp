// vmr on a machine where libcurl cannot be loaded: a file that is not a library stands first on
// LD_LIBRARY_PATH under the name vmr opens, so the real dlopen fails. Commands that talk to the
// service say what to install; commands that do not keep working.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/local_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class MissingHttpLibrary : public LocalService {
 protected:
  std::map<std::string, std::string> withoutCurl() {
    std::filesystem::create_directories(root() / "lib");
    testutil::writeFile(root() / "lib" / "libcurl.so.4", "not a shared object\n");
    return {{"LD_LIBRARY_PATH", (root() / "lib").string()},
            {"VELMORA_BASE_URL", origin()},
            {"VELMORA_TOKEN", personalToken()}};
  }
};

TEST_F(MissingHttpLibrary, NetworkCommandsNameThePackageOthersStillWork) {
  const auto env = withoutCurl();
  const std::string expected =
      "error: Could not load the HTTP library (libcurl.so.4).\n"
      "  libcurl.so.4 cannot be loaded; on Debian and Ubuntu it comes with the package libcurl4 "
      "(sudo apt-get install libcurl4)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stack", "list"}, {"stack", "create", "shop"}, {"status"}}) {
    auto r = vmr(args, env);
    EXPECT_EQ(r.exitCode, 5) << args[0];
    EXPECT_EQ(r.err, expected) << args[0];
  }

  auto version = vmr({"--version"}, env);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("1."));
  auto help = vmr({"--help"}, env);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  auto init = vmr({"init", "--stack", "shop"}, env);
  EXPECT_EQ(init.exitCode, 0) << init.err;
  EXPECT_TRUE(std::filesystem::exists(project() / "velmora.yaml"));

  // The same commands with the library present reach the service.
  auto env2 = env;
  env2.erase("LD_LIBRARY_PATH");
  EXPECT_EQ(vmr({"stack", "list"}, env2).exitCode, 0);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
