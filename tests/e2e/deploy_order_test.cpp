// The order of a deployment's steps, as `vmr deploy --wait` prints them from the real vmr-local:
// a worker is created or updated only after everything it binds, triggers on or depends on. The
// names are chosen so that name order would put each worker first.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/local_project.h"

namespace e2e {
namespace {

using ::testing::Contains;

const std::string kEveryHandler = R"(export default {
  async fetch() { return new Response('api'); },
  async queue() {},
  async scheduled() {},
  async bucket() {},
};
)";

// The position of the first event that starts with `prefix`, or -1.
long positionOf(const std::vector<std::string>& events, const std::string& prefix) {
  auto it = std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  return it == events.end() ? -1 : it - events.begin();
}

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "\n";
  return out;
}

class DeployOrder : public LocalProject {};

TEST_F(DeployOrder, AWorkerIsCreatedAfterEveryResourceItBindsOrTriggersOn) {
  commitFiles({{"velmora.yaml", shopManifest(R"(  admin:
    kind: worker
    main: dist/admin.js
    depends_on: [api]
  api:
    kind: worker
    main: dist/api.js
    depends_on: [settings]
    bindings:
      DB: {database: db, scope: write}
      CACHE: {kv: cache}
      FILES: {bucket: files}
    triggers:
      - queue: jobs
        alias: JOBS
        mode: both
      - queue: outbox
        alias: OUTBOX
        mode: send
      - event:
          bucket: uploads
      - schedule: "0 * * * *"
      - interval_minutes: 15
  cache:
    kind: kv
  db:
    kind: database
  files:
    kind: bucket
  jobs:
    kind: queue
  outbox:
    kind: queue
  settings:
    kind: kv
  uploads:
    kind: bucket
)")},
               {"dist/api.js", kEveryHandler},
               {"dist/admin.js", "export default { fetch() { return new Response('admin'); } };\n"}});

  WaitedDeploy d = deployAndWait();
  ASSERT_EQ(d.exitCode, 0) << d.out << d.err;
  const long api = positionOf(d.events, "Created worker api ");
  ASSERT_GE(api, 0) << joined(d.events);
  const std::vector<std::string> usedByApi = {"database db", "kv cache",   "bucket files",  "queue jobs",
                                              "queue outbox", "kv settings", "bucket uploads"};
  for (const std::string& resource : usedByApi) {
    SCOPED_TRACE(resource);
    const long at = positionOf(d.events, "Created " + resource + " ");
    ASSERT_GE(at, 0) << joined(d.events);
    EXPECT_LT(at, api) << joined(d.events);
  }
  // A worker that depends on another comes after it too.
  EXPECT_GT(positionOf(d.events, "Created worker admin "), api) << joined(d.events);
}

TEST_F(DeployOrder, AWorkerGainingADatabaseIsUpdatedAfterTheDatabaseIsCreated) {
  const std::string before = shopManifest(R"(  api:
    kind: worker
    main: dist/api.js
    bindings:
      CACHE: {kv: cache}
  cache:
    kind: kv
)");
  commitFiles({{"velmora.yaml", before}, {"dist/api.js", kEveryHandler}}, "First");
  WaitedDeploy first = deployAndWait();
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

  std::string after = before;
  after.insert(after.find("      CACHE:"), "      DB: {database: db}\n");
  after += "  db:\n    kind: database\n";
  commitFiles({{"velmora.yaml", after}}, "A database for the worker");
  WaitedDeploy second = deployAndWait();
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_THAT(second.events, Contains("Created database db (new resource)."));
  EXPECT_THAT(second.events, Contains("Updated worker api (configuration changed)."));
  EXPECT_LT(positionOf(second.events, "Created database db "), positionOf(second.events, "Updated worker api "))
      << joined(second.events);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
