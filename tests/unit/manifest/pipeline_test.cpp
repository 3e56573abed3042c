/*
 * Feeds whole manifests to parseManifest and checks both the canonical result and which problems
 * are reported together. An unsupported version ends the run alone, schema problems end it before
 * the later checks, and the problems of those later checks come back in one sorted list. The
 * limits on size and worker count are tested on both sides of the boundary. The last tests show
 * that different spellings of one stack give the same result and that the init template is
 * accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/pipeline.h"
#include "manifest_test_util.h"

using manifest::Error;
using manifest::Issue;
using manifesttest::canonical;
using manifesttest::yamlMap;
using support::Json;
using support::Object;

namespace {

// The text starts with a newline, which puts the version digit at offset 10. The version test
// replaces the character at that offset, so nothing may be inserted before it.
const char* const kMinimal = R"(
version: 1
stack: shop
environments:
  production: {}
resources: {}
)";

TEST(Pipeline, MinimalDocumentInCanonicalForm) {
  auto doc = manifest::parseManifest(yamlMap(kMinimal));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // The empty production entry is filled with branch "main" and an empty variables map, while
  // empty resources stay an empty map.
  EXPECT_EQ(canonical(*doc),
            R"({"environments":{"production":{"branch":"main","variables":{}}},"resources":{},"stack":"shop","version":1})");
  EXPECT_TRUE(doc->at("version").isInt());
}

TEST(Pipeline, VersionIsCheckedBeforeAnythingElse) {
  const Error unsupported{"unsupported_manifest_version", "", "Unsupported manifest version. Use version: 1.", {}};
  // Each text also has an invalid stack and lacks environments and resources. The exact match with
  // an error that has no issue list shows that none of this was looked at. A quoted '1' is a
  // string and doesn't count as version 1.
  for (const char* version : {"'1'", "2", "null", "1.5", "true"}) {
    auto doc = manifest::parseManifest(yamlMap(std::string("version: ") + version + "\nstack: Bad Stack\n"));
    ASSERT_FALSE(doc.has_value()) << version;
    EXPECT_EQ(doc.error(), unsupported) << version;
  }
  // Turns "version: 1" into "version: 1.0". The decimal spelling is accepted, and the result holds
  // an integer.
  auto decimal = manifest::parseManifest(yamlMap(std::string(kMinimal).replace(10, 1, "1.0")));
  ASSERT_TRUE(decimal.has_value()) << decimal.error().text();
  EXPECT_EQ(decimal->at("version"), Json(1));
  EXPECT_TRUE(decimal->at("version").isInt());

  // Without a version the schema reports it along with everything else.
  auto missing = manifest::parseManifest(yamlMap("stack: shop\nenvironments: {production: {}}\nresources: {}\n"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), manifest::detailsError({{"manifest_invalid", "version", "Use version: 1."}}));
}

TEST(Pipeline, SchemaProblemsEndTheRunAlone) {
  // The capital in "Shop" is a schema problem, but the blank branch belongs to a later stage.
  std::string text = "version: 1\nstack: Shop\nenvironments: {production: {branch: '  '}}\nresources:\n";
  for (int i = 0; i < 11; ++i) text += "  w" + std::to_string(i) + ": {kind: worker, main: 'a\\b.js'}\n";
  // The unknown field "extra" is the second schema problem, and the dependency on "ghost" is
  // another one for later. In the expected error the summary repeats the first issue in sorted
  // order, and "resources.q.extra" comes before "stack".
  text += "  db: {kind: database, depends_on: [ghost]}\n  q: {kind: queue, extra: 1}\n";
  auto doc = manifest::parseManifest(yamlMap(text));
  ASSERT_FALSE(doc.has_value());
  // Neither the worker quota, the blank branch, the backslashes nor the unknown dependency show:
  // those belong to later stages.
  EXPECT_EQ(doc.error(),
            (Error{"manifest_invalid", "",
                   "resources.q.extra: Unknown field extra.",
                   {{"manifest_invalid", "resources.q.extra", "Unknown field extra."},
                    {"manifest_invalid", "stack",
                     "Set a stack slug that starts with a lowercase letter and uses lowercase letters, "
                     "numbers, and hyphens."}}}));
}

// A decoded manifest whose canonical JSON is exactly `size` bytes long.
Object manifestOfSize(std::size_t size) {
  Object vars;
  // The names V100 to V163 have equal length, so each of the 64 entries adds the same number of
  // bytes.
  for (int i = 0; i < 64; ++i) vars.emplace("V" + std::to_string(100 + i), std::string(4000, 'x'));
  Object doc{{"version", 1},
             {"stack", "shop"},
             {"environments", Object{{"production", Object{{"variables", vars}}}}},
             {"resources", Object{}}};
  const std::size_t base = support::encode(Json(doc))->size();
  // The size must lie above base, as the subtraction below is unsigned, and at most 64 * 96 bytes
  // above it, because each value can grow only from 4000 to 4096 characters.
  EXPECT_LT(base, size);
  EXPECT_GE(base + 64 * 96, size);
  // Spread the rest over the variables, none above 4096 characters.
  auto& v = doc.at("environments").asObject().at("production").asObject().at("variables").asObject();
  std::size_t rest = size - base;
  // An added 'x' is one byte of JSON. For 262144 the base is 256729, leaving 5415 bytes: 56
  // variables take 96 each, the next takes 39, and the others stay at 4000.
  for (auto& [name, value] : v) {
    std::size_t add = std::min<std::size_t>(rest, 96);
    value = std::string(4000 + add, 'x');
    rest -= add;
  }
  EXPECT_EQ(support::encode(Json(doc))->size(), size);
  return doc;
}

TEST(Pipeline, CanonicalSizeLimit) {
  // 262144 is 256 * 1024, and exactly that many bytes are allowed. The size is that of the
  // manifest as given: the default branch added later would already push this one over the limit.
  EXPECT_TRUE(manifest::parseManifest(manifestOfSize(262144)).has_value());
  auto over = manifest::parseManifest(manifestOfSize(262145));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (Error{"size_limit", "", "The manifest is larger than 256 KiB.", {}}));
}

TEST(Pipeline, AtMostTenWorkers) {
  // Builds and parses a stack of n valid workers. They differ only in name, so their number is the
  // one thing that can cause a failure.
  auto withWorkers = [](int n) {
    std::string text = "version: 1\nstack: shop\nenvironments: {production: {}}\nresources:\n";
    for (int i = 0; i < n; ++i) text += "  w" + std::to_string(i) + ": {kind: worker, main: w.js}\n";
    return manifest::parseManifest(yamlMap(text));
  };
  EXPECT_TRUE(withWorkers(10).has_value());
  auto eleven = withWorkers(11);
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(),
            manifest::detailsError({{"quota_exceeded", "resources", "A stack can have at most 10 workers."}}));
  // The code of the single issue is quota_exceeded, yet the error around it has the general code.
  // The size limit differs: there the error itself carries size_limit and has no issues.
  EXPECT_EQ(eleven.error().code, "manifest_invalid");
}

// The document satisfies the schema, so the run reaches the later checks, and faults from
// environments, workers and references are gathered into one error.
TEST(Pipeline, EveryLaterProblemReportedOnceInSortedOrder) {
  auto doc = manifest::parseManifest(yamlMap(R"(
version: 1
stack: shop
environments:
  production: {branch: '   '}
  staging: {branch: ' release '}
resources:
  q: {kind: queue, depends_on: [api, api, nope, nope]}
  files: {kind: bucket}
  db: {kind: database}
  api:
    kind: worker
    main: 'src\app.js'
    depends_on: [db, ghost]
    bindings: {DB: {database: files}}
    triggers: [{schedule: '0 0 * * 8'}, {queue: q, alias: Q}]
    routes: [{hostname: a.example.com}, {hostname: a.example.com}, {builtin: true}, {builtin: true}]
)"));
  ASSERT_FALSE(doc.has_value());
  // Paths decide the order, not codes. The repeated "api" in q's dependencies passes silently, but
  // the unknown "nope" is reported at both positions. The DB binding names an existing resource of
  // the wrong kind, so it is an invalid reference and not an unknown one.
  const std::vector<Issue> want{
      {"manifest_invalid", "environments.production.branch", "Set a branch name of 120 characters or fewer."},
      {"invalid_reference", "resources.api.bindings.DB", "'files' is a bucket, not a database."},
      {"unknown_resource", "resources.api.depends_on[1]", "depends_on refers to unknown resource 'ghost'."},
      {"manifest_invalid", "resources.api.main", "main must use forward slashes."},
      {"manifest_invalid", "resources.api.routes[1].hostname", "That hostname is repeated."},
      {"manifest_invalid", "resources.api.routes[3]", "Only one builtin route is allowed."},
      {"manifest_invalid", "resources.api.triggers[0].schedule",
       "Enter a five-field cron expression, for example 0 * * * *."},
      {"unknown_resource", "resources.q.depends_on[2]", "depends_on refers to unknown resource 'nope'."},
      {"unknown_resource", "resources.q.depends_on[3]", "depends_on refers to unknown resource 'nope'."},
  };
  EXPECT_EQ(doc.error(), (Error{"manifest_invalid", "",
                                "environments.production.branch: Set a branch name of 120 characters or fewer.",
                                want}));
}

TEST(Pipeline, EquivalentManifestsNormaliseAlike) {
  auto a = manifest::parseManifest(yamlMap(R"(
version: 1
stack: shop
environments:
  production: {branch: main, variables: {A: x}}
resources:
  api:
    kind: worker
    main: ./src/api.js
    name: Public API
    memory_mb: 256
    triggers: [{schedule: '0 * * * *'}]
  jobs: {kind: queue, max_attempts: 3}
)"));
  // Leaves out the branch, quotes the numbers, reorders the keys, pads the cron text and the name,
  // and drops the "./" from main. Each of these must disappear in the normal form.
  auto b = manifest::parseManifest(yamlMap(R"(
# the same stack, written differently
resources:
  jobs: {max_attempts: '3', kind: queue}   # quoted digits
  api: {triggers: [{schedule: "0  *  * * *"}], memory_mb: ' 256 ', name: "Public  \t API", main: src/api.js, kind: worker}
environments: {production: {variables: {A: "x"}}}
stack: "shop"
version: 1.0
)"));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // The text comparison gives a readable difference on failure; the next line compares the values
  // themselves.
  EXPECT_EQ(canonical(*a), canonical(*b));
  EXPECT_EQ(*a, *b);
}

// The manifest that `vmr init` writes, filled with a valid slug.
TEST(Pipeline, InitTemplatePassesWithoutIssues) {
  // The env lines are YAML comments, so the expected env is empty. The memory, timeout and route
  // written out here equal the defaults, so the result is the same as for a worker with only kind
  // and main.
  auto doc = manifest::parseManifest(yamlMap(R"(# Velmora Dorazi manifest.
# Commit this file at the repository root and deploy it from CI.
version: 1
stack: my-project-2024

environments:
  production:
    branch: main
    variables: {}

resources:
  api:
    kind: worker
    main: ./dist/api.js
    memory_mb: 128
    timeout_ms: 10000
    # Connect secrets and variables without committing their values:
    # env:
    #   API_TOKEN: {secret: API_TOKEN}
    #   LOG_LEVEL: {variable: LOG_LEVEL}
    routes:
      - builtin: true
)"));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->at("stack"), Json("my-project-2024"));
  EXPECT_EQ(canonical(doc->at("resources")),
            R"({"api":{"bindings":{},"cache_enabled":false,"depends_on":[],"env":{},"kind":"worker",)"
            R"("logs_enabled":true,"main":"dist/api.js","memory_mb":128,"metrics_enabled":true,)"
            R"("name":null,"routes":[{"hostname":null,"mode":null,"type":"builtin"}],)"
            R"("timeout_ms":10000,"triggers":[]}})");
}

}  // namespace
