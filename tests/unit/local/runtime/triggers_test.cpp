// Trigger records read from a worker's normalised triggers.
#include <gtest/gtest.h>

#include "local/runtime/triggers.h"

namespace {

using namespace local::runtime;

// Checks how a worker's trigger array is sorted into consumers, producers and bucket events, while
// the full list keeps all five entries. Mode "both" puts one queue entry on both sides. Numbers
// out of range are clamped, and missing or mistyped ones get defaults, in triggers and queue
// settings alike.
TEST(Triggers, QueueModesDecideWhoConsumesAndWhoSends) {
  auto parsed = support::parseJson(R"([
    {"type":"queue","mode":"consume","ref":"jobs","batch_size":500,"max_wait_seconds":-3},
    {"type":"queue","mode":"send","ref":"mail","alias":"MAIL"},
    {"type":"queue","mode":"both","ref":"echo","alias":"ECHO","batch_size":3},
    {"type":"event","ref":"files","prefix":"in/","events":["created","deleted",5]},
    {"type":"schedule","cron":"* * * * *"}])");
  ASSERT_TRUE(parsed);
  Triggers t = readTriggers(parsed->asArray());
  EXPECT_EQ(t.all.size(), 5u);
  ASSERT_EQ(t.consumers.size(), 2u);
  EXPECT_EQ(t.consumers[0].queue, "jobs");
  // The 500 asked for is cut to 100, and the wait of -3 below is raised to 0.
  EXPECT_EQ(t.consumers[0].batchSize, 100);
  EXPECT_EQ(t.consumers[0].maxWaitSeconds, 0);
  EXPECT_EQ(t.consumers[1].queue, "echo");
  EXPECT_EQ(t.consumers[1].batchSize, 3);
  EXPECT_EQ(t.consumers[1].maxWaitSeconds, 5);
  ASSERT_EQ(t.producers.size(), 2u);
  EXPECT_EQ(t.producers[0].alias, "MAIL");
  EXPECT_EQ(t.producers[1].queue, "echo");
  ASSERT_EQ(t.bucketEvents.size(), 1u);
  EXPECT_TRUE(t.bucketEvents[0].wants("created", "in/a.txt"));
  EXPECT_FALSE(t.bucketEvents[0].wants("created", "out/a.txt"));
  // Event and prefix must both match; the stray 5 among the event names does not spoil the entry.
  EXPECT_FALSE(t.bucketEvents[0].wants("updated", "in/a.txt"));

  auto queue = support::parseJson(R"({"visibility_seconds":0,"max_attempts":"x"})");
  QueueSettings s = readQueueSettings(*queue);
  // A zero is raised to the minimum of 1, while the text "x" is no number and gives the default of
  // 5.
  EXPECT_EQ(s.visibilitySeconds, 1);
  EXPECT_EQ(s.maxAttempts, 5);
}

}  // namespace
