// Worker output read across the workers of one environment, with one cursor.
#include <gtest/gtest.h>

#include "local/runtime/output_log.h"

namespace {

using local::runtime::OutputLog;

std::string texts(const std::vector<std::pair<std::string, local::runtime::OutputLine>>& lines) {
  std::string out;
  for (const auto& [worker, l] : lines) out += worker + ":" + l.text + " ";
  return out;
}

TEST(OutputLog, ReadsAnEnvironmentsWorkersInTheOrderTheyWrote) {
  OutputLog log(3);
  log.append("demo/production/api", false, "a1");
  log.append("demo/production/jobs", true, "j1");
  log.append("demo/staging/api", false, "s1");
  log.append("demo/production-eu/api", false, "e1");  // shares the prefix's text, not its environment
  log.append("demo/production/api", false, "a2");

  auto all = log.readAll("demo/production/", 0, 100);
  EXPECT_EQ(texts(all), "demo/production/api:a1 demo/production/jobs:j1 demo/production/api:a2 ");
  EXPECT_EQ(all[1].second.stream, "stderr");

  // Read on from the last id seen; the limit keeps the oldest.
  EXPECT_EQ(texts(log.readAll("demo/production/", all[0].second.id, 1)), "demo/production/jobs:j1 ");
  EXPECT_TRUE(log.readAll("demo/production/", all[2].second.id, 100).empty());

  // Each worker keeps its last lines only; the cursor still works across what was dropped.
  for (int i = 3; i <= 6; ++i) log.append("demo/production/api", false, "a" + std::to_string(i));
  EXPECT_EQ(texts(log.readAll("demo/production/", all[2].second.id, 100)),
            "demo/production/api:a4 demo/production/api:a5 demo/production/api:a6 ");
  EXPECT_EQ(log.read("demo/production/api", 0, 10).front().seq, 4) << "per-worker numbers are kept";
}

}  // namespace
