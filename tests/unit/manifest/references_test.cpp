/*
 * Checks how worker bindings and triggers are matched against the resources they name: the target
 * must exist and be of the right kind. The first three tests pass normalised resources, where a
 * reference is a type and a ref, straight to validateReferences. The last writes references in
 * manifest form, as in {database: store}, and runs parseManifest, which also merges in problems
 * from other checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/pipeline.h"
#include "manifest_test_util.h"

using manifest::Issue;
using manifest::ProblemList;
using manifesttest::yamlMap;
using support::Object;

namespace {

// Normalised resources written out as YAML.
TEST(References, BindingsAndTriggersNameResourcesOfTheRightKind) {
  // The silent entries matter too. ODD and the trigger 7 are not maps and are skipped, schedule
  // and interval triggers carry no ref, and db's binding to the unknown nope goes unreported
  // because db is not a worker. An event trigger needs a bucket, so jobs fails and store passes.
  auto resources = yamlMap(R"(
api:
  kind: worker
  bindings:
    DB: {type: database, ref: store}
    KV: {type: kv, ref: cache}
    GONE: {type: bucket, ref: missing}
    SELF: {type: database, ref: api}
    ODD: text
  triggers:
    - {type: queue, ref: orders}
    - {type: schedule, schedule: '0 * * * *', timezone: UTC}
    - {type: event, ref: jobs}
    - {type: queue, ref: jobs}
    - {type: event, ref: store}
    - {type: interval, interval_minutes: 5}
    - {type: queue, ref: api}
    - 7
store: {kind: bucket}
cache: {kind: kv}
jobs: {kind: queue}
db: {kind: database, bindings: {X: {type: kv, ref: nope}}}
)");
  ProblemList p;
  manifest::validateReferences(resources, p);
  EXPECT_EQ(p.sorted(),
            (std::vector<Issue>{
                {"invalid_reference", "resources.api.bindings.DB", "'store' is a bucket, not a database."},
                {"unknown_resource", "resources.api.bindings.GONE", "Binding refers to unknown resource 'missing'."},
                {"invalid_reference", "resources.api.bindings.SELF", "'api' is a worker, not a database."},
                {"unknown_resource", "resources.api.triggers[0]", "Trigger refers to unknown resource 'orders'."},
                {"invalid_reference", "resources.api.triggers[2]", "'jobs' is a queue, not a bucket."},
                {"invalid_reference", "resources.api.triggers[6]", "'api' is a worker, not a queue."}}));
}

TEST(References, NothingWithoutWorkers) {
  ProblemList p;
  // zz names no resource, yet a queue's depends_on brings no problem from this check.
  manifest::validateReferences(yamlMap("db: {kind: database}\nq: {kind: queue, depends_on: [zz]}\n"), p);
  manifest::validateReferences(Object{}, p);
  EXPECT_TRUE(p.empty());
}

TEST(References, TriggerPathsFollowManifestPositions) {
  auto resources = yamlMap("api: {kind: worker, triggers: [{type: queue, ref: a}, {type: queue, ref: b}]}\n");
  // Normalising can drop triggers, so the list index may differ from the manifest index. These two
  // stood at 1 and 3 in the manifest, and the paths must say so.
  manifest::TriggerPositions positions{{"api", {1, 3}}};
  ProblemList p;
  manifest::validateReferences(resources, p, &positions);
  EXPECT_EQ(p.sorted(), (std::vector<Issue>{
                            {"unknown_resource", "resources.api.triggers[1]", "Trigger refers to unknown resource 'a'."},
                            {"unknown_resource", "resources.api.triggers[3]", "Trigger refers to unknown resource 'b'."}}));
}

manifest::Error pipelineError(const std::string& resources) {
  auto doc = manifest::parseManifest(yamlMap(
      "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n" + resources));
  EXPECT_FALSE(doc.has_value());
  // error() must not be called on a result that holds a value, so an unexpected success gives an
  // empty Error.
  return doc ? manifest::Error{} : doc.error();
}

TEST(References, ThroughThePipeline) {
  auto err = pipelineError(R"(
  api:
    kind: worker
    main: api.js
    bindings: {FILES: {database: store}, KV: {kv: cache}}
    triggers:
      - {schedule: '61 * * * *'}
      - {queue: orders, alias: ORDERS}
      - {event: {bucket: jobs}}
  store: {kind: bucket}
  cache: {kind: kv}
  jobs: {kind: queue}
)");
  EXPECT_EQ(err.code, "manifest_invalid");
  EXPECT_EQ(err.path, "");
  // With several problems the path stays empty, and the message is the first sorted detail with
  // its path in front.
  EXPECT_EQ(err.message, "resources.api.bindings.FILES: 'store' is a bucket, not a database.");
  // The dropped schedule does not shift the later triggers' positions.
  EXPECT_EQ(err.details,
            (std::vector<Issue>{
                {"invalid_reference", "resources.api.bindings.FILES", "'store' is a bucket, not a database."},
                {"manifest_invalid", "resources.api.triggers[0].schedule",
                 "Enter a five-field cron expression, for example 0 * * * *."},
                {"unknown_resource", "resources.api.triggers[1]", "Trigger refers to unknown resource 'orders'."},
                {"invalid_reference", "resources.api.triggers[2]", "'jobs' is a queue, not a bucket."}}));
}

}  // namespace
