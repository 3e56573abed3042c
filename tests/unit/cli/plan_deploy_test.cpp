// The deployment key and the time stamp that makes a retried deployment new.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "cli/commands/plan_deploy.h"
#include "support/sha256.h"
#include "support/time.h"

namespace cli {
namespace {

TEST(DeploymentKey, HashesTheCanonicalRecord) {
  // Keys in byte order, no blanks: the service may recompute the key from the same facts.
  EXPECT_EQ(deploymentKey("production", "local", "m1", "w1"),
            support::sha256Hex(
                R"({"commit":"local","environment":"production","manifest":"m1","worker_code":"w1"})"));
  EXPECT_EQ(deploymentKey("a<b", "c&d", "\"q\"", "t\tu"),
            support::sha256Hex(R"({"commit":"c&d","environment":"a<b","manifest":"\"q\"","worker_code":"t\tu"})"));
  EXPECT_NE(deploymentKey("production", "c", "m", "w"), deploymentKey("staging", "c", "m", "w"));
}

TEST(Timestamp, WholeSecondsInUtc) {
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string t = timestamp();
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << t;
  auto parsed = support::parseRfc3339(t);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

}  // namespace
}  // namespace cli
