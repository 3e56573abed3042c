/*
 * Turns resources into a dependency graph and checks which names are left once everything that can
 * be ordered is taken out. The table test calls validateDependencyCycles directly on normalised
 * resources, the second test looks at the edges dependencyGraph collects, and the last sends a
 * written manifest through parseManifest to see the same error come out of the pipeline. The two
 * direct tests wrap their YAML under a key r and take its object, because the functions want the
 * resource map itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/pipeline.h"
#include "manifest_test_util.h"

using manifesttest::yamlMap;
using support::Object;

namespace {

// A resource is left when it sits on a cycle or depends on one that does: with a and b in a loop,
// c that depends on a is left too, while e that depends on the free d is not.
TEST(DependencyCycles, ReportsEveryResourceThatCannotBeOrdered) {
  struct Case {
    const char* name;
    const char* resources;  // normalised resources, as YAML
    // Names are in byte order, joined as they appear in the messages. In the last row '-' (0x2D)
    // sorts before '2' (0x32), so api-2 comes before api2.
    const char* left;       // "" when there is no cycle
  };
  const Case cases[] = {
      {"no resources", "{}", ""},
      {"no dependencies", "{a: {kind: kv, depends_on: []}, b: {kind: queue, depends_on: []}}", ""},
      {"chain", "{c: {kind: kv, depends_on: []}, a: {kind: kv, depends_on: [b]}, b: {kind: kv, depends_on: [c]}}", ""},
      {"two", "{a: {kind: kv, depends_on: [b]}, b: {kind: kv, depends_on: [a]}}", "a, b"},
      {"dependent of a cycle is left too",
       "{a: {kind: kv, depends_on: [b]}, b: {kind: kv, depends_on: [a]}, c: {kind: kv, depends_on: [a]},"
       " d: {kind: kv, depends_on: []}, e: {kind: kv, depends_on: [d]}}",
       "a, b, c"},
      {"self", "{x: {kind: kv, depends_on: [x]}, y: {kind: kv, depends_on: []}}", "x"},
      {"worker bound to a database that depends on it",
       "{w: {kind: worker, depends_on: [], bindings: {DB: {type: database, ref: d, alias: DB, scope: read}}},"
       " d: {kind: database, depends_on: [w]}}",
       "d, w"},
      {"queue trigger", "{w: {kind: worker, depends_on: [], triggers: [{type: queue, ref: q}]}, q: {kind: queue, depends_on: [w]}}",
       "q, w"},
      {"event trigger", "{w: {kind: worker, depends_on: [], triggers: [{type: event, ref: b}]}, b: {kind: bucket, depends_on: [w]}}",
       "b, w"},
      {"schedule and interval triggers add no edges",
       "{w: {kind: worker, depends_on: [], triggers: [{type: schedule, ref: s}, {type: interval, ref: s}]},"
       " s: {kind: kv, depends_on: [w]}}",
       ""},
      {"bindings of other kinds add no edges",
       "{d: {kind: database, depends_on: [], bindings: {X: {ref: e}}}, e: {kind: kv, depends_on: [d]}}", ""},
      {"byte order", "{api2: {kind: kv, depends_on: [api-2]}, api-2: {kind: kv, depends_on: [ba]}, ba: {kind: kv, depends_on: [b]}, b: {kind: kv, depends_on: [api2]}}",
       "api-2, api2, b, ba"},
  };
  for (const auto& c : cases) {
    auto err = manifest::validateDependencyCycles(yamlMap(std::string("r: ") + c.resources).at("r").asObject());
    if (std::string(c.left).empty()) {
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->text();
      continue;
    }
    // Stops the test here on an empty result, because the next check dereferences err.
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(*err, (manifest::Error{
                        "dependency_cycle", "",
                        std::string("These resources depend on each other in a cycle: ") + c.left + ".",
                        {{"dependency_cycle", "resources", std::string("Dependency cycle among ") + c.left + "."}}}))
        << c.name;
  }
}

TEST(DependencyCycles, GraphCollectsEveryKindOfEdge) {
  auto graph = manifest::dependencyGraph(yamlMap(R"(
r:
  w:
    kind: worker
    depends_on: [a, a]
    bindings: {X: {type: kv, ref: k}, Y: 5, Z: {type: kv}}
    triggers: [{type: queue, ref: q}, {type: event, ref: b}, {type: schedule}, 3]
  a: {kind: kv, depends_on: []}
)").at("r").asObject());
  // The repeated a collapses in the set. k, q and b stay as edges although no such resources
  // exist, and they get no entry of their own. The binding and trigger without a ref and the plain
  // numbers 5 and 3 add nothing.
  EXPECT_EQ(graph, (std::map<std::string, std::set<std::string>>{{"w", {"a", "b", "k", "q"}}, {"a", {}}}));
}

TEST(DependencyCycles, PipelineReturnsTheCycleErrorUnchanged) {
  auto doc = manifest::parseManifest(yamlMap(R"(
version: 1
stack: shop
environments: {production: {}}
resources:
  api: {kind: worker, main: api.js, bindings: {DB: {database: db}}}
  db: {kind: database, depends_on: [api]}
)"));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().code, "dependency_cycle");
  // The binding gives the edge api to db and depends_on gives db to api. The error's own path is
  // empty, so its text has no prefix, while the detail below is prefixed with its path, resources.
  EXPECT_EQ(doc.error().text(), "These resources depend on each other in a cycle: api, db.");
  ASSERT_EQ(doc.error().details.size(), 1u);
  EXPECT_EQ(doc.error().details[0].text(), "resources: Dependency cycle among api, db.");
}

}  // namespace
