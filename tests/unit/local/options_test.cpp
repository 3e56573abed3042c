// The two command lines of vmr-local: the service, and `dev` with its project folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/options.h"

namespace {

using local::parseCommandLine;

// A plain line leaves the dev part unset, and that is how a caller tells the two command lines
// apart. The service options are filled in both cases.
TEST(CommandLine, DevTakesAFolderAnEnvironmentAndDoesNotPace) {
  auto plain = parseCommandLine({"--port", "0"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->dev);
  // The service steps every 50 ms by default; the dev line below gets 0 from the same field unless
  // --step-ms is given.
  EXPECT_EQ(plain->service.step.count(), 50);

  // Values are accepted both as the next argument and after "=", and options may follow the
  // folder.
  auto dev = parseCommandLine({"dev", "../shop", "--env", "staging", "--apps-port=0"});
  ASSERT_TRUE(dev) << dev.error();
  ASSERT_TRUE(dev->dev);
  EXPECT_EQ(dev->dev->dir, "../shop");
  EXPECT_EQ(dev->dev->environment, "staging");
  EXPECT_FALSE(dev->dev->dataGiven);
  EXPECT_EQ(dev->service.appsPort, 0);
  EXPECT_EQ(dev->service.step.count(), 0);

  // Without a folder dir stays unset instead of becoming ".", so the caller can tell that none was
  // named.
  auto defaults = parseCommandLine({"dev"});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->dev->dir);
  EXPECT_EQ(defaults->dev->environment, "production");

  // An explicit step wins over dev's default of 0, and dataGiven records that the data folder was
  // chosen on the line.
  auto given = parseCommandLine({"dev", "--data", "/tmp/d", "--step-ms", "5"});
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->dev->dataGiven);
  EXPECT_EQ(given->service.dataDir, "/tmp/d");
  EXPECT_EQ(given->service.step.count(), 5);

  // The debugger: off unless asked for; every worker, or one by name, its folder still read.
  EXPECT_FALSE(defaults->dev->inspect);
  // --inspect takes a name only after "=", so the argument that follows it is still the folder. An
  // empty string means every worker, which differs from the unset value that means off.
  auto every = parseCommandLine({"dev", "--inspect", "../shop"});
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(every->dev->inspect, "");
  EXPECT_EQ(every->dev->dir, "../shop");
  auto one = parseCommandLine({"dev", "--inspect=api"});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->dev->inspect, "api");
}

TEST(CommandLine, RefusedLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each line has one expected message, compared in full. With both TLS options present the first
  // is the one named. "--inspect=" is refused because its empty name would otherwise look the same
  // as plain --inspect.
  const std::vector<Case> cases = {
      {{"dev", "a", "b"}, "unknown argument: b"},
      {{"shop"}, "unknown argument: shop"},  // a folder only after "dev"
      {{"--env", "x"}, "unknown argument: --env"},
      {{"dev", "--env", ""}, "--env needs an environment name"},
      {{"--inspect"}, "--inspect is for vmr-local dev"},
      {{"dev", "--inspect="}, "--inspect= needs a worker's name"},
      {{"dev", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, "--tls-cert is not for vmr-local dev"},
      {{"dev", "--port", "70000"}, "--port needs a whole number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    // This has to stop the test, since the error is read next and exists only when parsing failed.
    ASSERT_FALSE(r) << c.args.front();
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
