/*
 * Runs single normalising steps, and in some tests the whole parse, on small YAML texts and
 * compares the outcome as JSON. Whole documents go through parseManifest, with normalized()
 * supplying a fixed valid header. The other tests call one step directly and hand it a path such
 * as "T" or "P", which the reported issues must start with. The path cleaner returns its error,
 * whereas the other steps called here add issues to a ProblemList owned by the test, so a list
 * keeps growing until the test starts a new one. Canonical text sorts object keys but keeps array
 * order, so the order of lists is checked too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "manifest/pipeline.h"
#include "manifest_test_util.h"

using manifest::Issue;
using manifest::ProblemList;
using manifesttest::canonical;
using manifesttest::yamlMap;
using support::Array;
using support::Json;
using support::Object;

namespace {

// Parses the expected JSON and encodes it again, which sorts its keys the way canonical() sorts
// those of the actual value. An expectation can therefore put "kind" first and still match.
std::string canonicalText(const char* json) {
  auto v = support::parseJson(json);
  // EXPECT records the failure and carries on, because the ASSERT macros need a function that
  // returns void. The return below therefore has to test v again before dereferencing it.
  EXPECT_TRUE(v.has_value()) << json;
  return v ? canonical(*v) : "";
}

// The normal form stores every integer as a signed 64-bit value; never a double or unsigned.
void expectSignedIntegersOnly(const Json& v) {
  EXPECT_FALSE(v.isDouble() || v.isUint() || v.isNumberText()) << canonical(v);
  // Arrays and objects are searched element by element, so a number deep inside, such as a
  // trigger's batch_size, is reached as well.
  if (v.isArray())
    for (const auto& e : v.asArray()) expectSignedIntegersOnly(e);
  if (v.isObject())
    for (const auto& [k, e] : v.asObject()) expectSignedIntegersOnly(e);
}

// Puts the given entries under a valid header, runs the full parse and returns the normalised
// "resources" map. The entries must be indented, since they become children of the "resources:"
// line that ends the header.
Object normalized(const std::string& resources) {
  auto doc = manifest::parseManifest(yamlMap(
      "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n" + resources));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
  // After a failed parse the caller gets an empty map, so callers assert on its content before
  // they look up a name with at().
  if (!doc) return {};
  // Each test that uses this helper also gets the integer check, over the whole document and not
  // just the resources.
  expectSignedIntegersOnly(*doc);
  return doc->at("resources").asObject();
}

TEST(NormalizeMainPath, CleansRelativePaths) {
  struct Case {
    Json value;
    std::string want;
  };
  // Leading "./" is removed as often as it occurs, so "././a.js" becomes "a.js", and outer spaces
  // and tabs go too. A dot that starts a longer segment name, as in ".hidden" or ".b", stays. The
  // 255-character entry sits exactly on the length limit.
  const Case ok[] = {
      {"./src/index.js", "src/index.js"},
      {"././a.js", "a.js"},
      {"  src/a.js\t", "src/a.js"},
      {".hidden/a.js", ".hidden/a.js"},
      {"a/.b/c.js", "a/.b/c.js"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {"dist/api.js", "dist/api.js"},
  };
  for (const auto& c : ok) {
    auto got = manifest::normalizeMainPath(c.value);
    // A failed ASSERT ends the test, which protects the dereference of got below. The streamed
    // text is evaluated only on failure, so error() is read only when there is one.
    ASSERT_TRUE(got.has_value()) << canonical(c.value) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NormalizeMainPath, RefusesPathsOutsideTheRepository) {
  struct Case {
    Json value;
    const char* code;
    const char* message;
  };
  const char* filePath = "main must be a file path.";
  const char* slashes = "main must use forward slashes.";
  const char* relative = "main must be relative to the manifest.";
  const char* inside = "main must stay inside the repository.";
  // The message shows which rule caught the value. A blank value, even one holding just a no-break
  // space, is no file path, but "./" has lost its prefix by then and fails as an empty segment.
  // "./../a.js" likewise turns into "../a.js" and is refused for leaving the repository. Only
  // leading "./" is forgiven: "a/./b.js" fails, as do segments ending in a dot or a space. The NUL
  // entry passes its length of 6 explicitly, since the string would otherwise end after "a".
  const Case bad[] = {
      {Json(), "manifest_invalid", filePath},
      {Json(5), "manifest_invalid", filePath},
      {"", "manifest_invalid", filePath},
      {" \u00a0 ", "manifest_invalid", filePath},
      {std::string(256, 'x'), "size_limit", "main must be 255 characters or fewer."},
      {"src\\index.js", "manifest_invalid", slashes},
      {std::string("a\0b.js", 6), "manifest_invalid", slashes},
      {"C:/x.js", "manifest_invalid", relative},
      {"c:x.js", "manifest_invalid", relative},
      {"/x.js", "manifest_invalid", relative},
      {"src/../x.js", "manifest_invalid", inside},
      {"src//x.js", "manifest_invalid", inside},
      {"a/", "manifest_invalid", inside},
      {"dir./x.js", "manifest_invalid", inside},
      {"dir /x.js", "manifest_invalid", inside},
      {"x.js.", "manifest_invalid", inside},
      {"..", "manifest_invalid", inside},
      {"./", "manifest_invalid", inside},
      {"./../a.js", "manifest_invalid", inside},
      {"a/./b.js", "manifest_invalid", inside},
  };
  for (const auto& c : bad) {
    auto got = manifest::normalizeMainPath(c.value);
    ASSERT_FALSE(got.has_value()) << canonical(c.value);
    // The whole error is compared, including the empty second field and the empty issue list. The
    // path cleaner doesn't know where the value came from; the normalizeWorker test further down
    // sees the same message under "resources.api.main".
    EXPECT_EQ(got.error(), (manifest::Error{c.code, "", c.message, {}})) << canonical(c.value);
  }
}

// Pins every default of a worker in one place, so changing a default value or adding a worker
// field means changing both expectations below.
TEST(NormalizeWorker, OnlyKindAndMainGetsEveryDefault) {
  auto doc = manifest::parseManifest(yamlMap(R"(
version: 1
stack: shop
environments:
  production: {}
resources:
  api: {kind: worker, main: ./dist/api.js}
)"));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  // Optional values without a default, such as name, are present as null and not left out. An
  // absent routes list becomes one builtin route, while triggers and depends_on become empty
  // lists.
  const Object want{
      {"version", 1},
      {"stack", "shop"},
      {"environments", Object{{"production", Object{{"branch", "main"}, {"variables", Object{}}}}}},
      {"resources",
       Object{{"api", Object{{"kind", "worker"},
                             {"name", nullptr},
                             {"main", "dist/api.js"},
                             {"memory_mb", 128},
                             {"timeout_ms", 10000},
                             {"cache_enabled", false},
                             {"logs_enabled", true},
                             {"metrics_enabled", true},
                             {"env", Object{}},
                             {"bindings", Object{}},
                             {"triggers", Array{}},
                             {"routes", Array{Object{{"type", "builtin"},
                                                     {"hostname", nullptr},
                                                     {"mode", nullptr}}}},
                             {"depends_on", Array{}}}}}}};
  EXPECT_EQ(*doc, want);
  // This text is written by hand in byte order and doesn't pass through canonicalText, so it also
  // pins the key order and the compact spacing of the encoder.
  EXPECT_EQ(canonical(*doc),
            R"({"environments":{"production":{"branch":"main","variables":{}}},"resources":{"api":)"
            R"({"bindings":{},"cache_enabled":false,"depends_on":[],"env":{},"kind":"worker",)"
            R"("logs_enabled":true,"main":"dist/api.js","memory_mb":128,"metrics_enabled":true,)"
            R"("name":null,"routes":[{"hostname":null,"mode":null,"type":"builtin"}],)"
            R"("timeout_ms":10000,"triggers":[]}},"stack":"shop","version":1})");
}

// Gives a worker at least one example of each binding, trigger and route form, mixing values that
// need cleaning with values that must come through unchanged.
TEST(NormalizeWorker, EveryPartWithValues) {
  // Quoted digits turn into integers, so '256' becomes 256. Runs of white space shrink to one
  // space, both in the name and in the cron text "0   9\t* * 1-5". The raw string leaves \t for
  // the YAML decoder, which makes it a tab inside double quotes. An event prefix loses its outer
  // spaces and then its leading slashes: " //uploads/ " gives "uploads/".
  auto resources = normalized(R"(
  api:
    kind: worker
    main: src/index.js
    name: "Public \t  API"
    memory_mb: '256'
    timeout_ms: 30000
    cache_enabled: true
    logs_enabled: false
    metrics_enabled: false
    env: {TOKEN: {secret: API_TOKEN}, LEVEL: {variable: LOG_LEVEL}}
    bindings: {DB: {database: db}, RW: {database: db, scope: write}, CACHE: {kv: cache}, FILES: {bucket: files}}
    triggers:
      - {queue: jobs, alias: JOBS}
      - {queue: jobs, alias: OUT, mode: send, batch_size: '50', max_wait_seconds: 0}
      - {schedule: "0   9\t* * 1-5"}
      - {schedule: "*/15 * * * *", timezone: " Europe/Berlin "}
      - {interval_minutes: '15'}
      - {event: {bucket: files}}
      - {event: {bucket: files, events: [created, created, deleted], prefix: " //uploads/ "}}
    routes:
      - {hostname: api.example.com}
      - {hostname: hooks.example.com, mode: webhook}
      - {builtin: true}
    depends_on: [db, db, cache]
  db: {kind: database}
  cache: {kind: kv}
  jobs: {kind: queue}
  files: {kind: bucket}
)");
  // normalized() returns an empty map when the parse fails, so the test has to stop here before
  // at("api").
  ASSERT_TRUE(resources.contains("api"));
  // Defaults show up beside given values: the DB binding gets scope "read", and the JOBS trigger
  // gets consume, 10 and 5. A max_wait_seconds of 0 is a real value and isn't replaced by 5. An
  // event without a list gets all five events, while repeated events and dependencies are kept
  // once, at their first position.
  EXPECT_EQ(canonical(resources.at("api")), canonicalText(R"({
    "kind": "worker", "name": "Public API", "main": "src/index.js",
    "memory_mb": 256, "timeout_ms": 30000,
    "cache_enabled": true, "logs_enabled": false, "metrics_enabled": false,
    "env": {"LEVEL": {"type": "variable", "ref": "LOG_LEVEL"},
            "TOKEN": {"type": "secret", "ref": "API_TOKEN"}},
    "bindings": {
      "CACHE": {"type": "kv", "ref": "cache", "alias": "CACHE"},
      "DB": {"type": "database", "ref": "db", "alias": "DB", "scope": "read"},
      "FILES": {"type": "bucket", "ref": "files", "alias": "FILES"},
      "RW": {"type": "database", "ref": "db", "alias": "RW", "scope": "write"}},
    "triggers": [
      {"type": "queue", "ref": "jobs", "alias": "JOBS", "mode": "consume", "batch_size": 10, "max_wait_seconds": 5},
      {"type": "queue", "ref": "jobs", "alias": "OUT", "mode": "send", "batch_size": 50, "max_wait_seconds": 0},
      {"type": "schedule", "schedule": "0 9 * * 1-5", "timezone": "UTC"},
      {"type": "schedule", "schedule": "*/15 * * * *", "timezone": "Europe/Berlin"},
      {"type": "interval", "interval_minutes": 15},
      {"type": "event", "ref": "files", "events": ["created", "updated", "deleted", "renamed", "restored"], "prefix": ""},
      {"type": "event", "ref": "files", "events": ["created", "deleted"], "prefix": "uploads/"}],
    "routes": [
      {"type": "hostname", "hostname": "api.example.com", "mode": "http"},
      {"type": "hostname", "hostname": "hooks.example.com", "mode": "webhook"},
      {"type": "builtin", "hostname": null, "mode": null}],
    "depends_on": ["db", "cache"]})"));
}

TEST(NormalizeResources, QueueBucketDatabaseAndKvDefaults) {
  // The first three entries carry nothing but their kind and show the defaults; the rest carry
  // values to clean. A name of only spaces becomes null, ' Large ' is trimmed and lowercased, and
  // ' 20 ' becomes the integer 20.
  auto resources = normalized(R"(
  q: {kind: queue}
  b: {kind: bucket}
  db: {kind: database}
  c: {kind: kv, name: "  Cache \t\n store ", depends_on: []}
  q2: {kind: queue, name: '   ', visibility_seconds: '60', max_attempts: 3, payload_tier: ' Large ', max_bytes: 1024}
  b2: {kind: bucket, public: true, billing_mode: plan, quota_gb: ' 20 ', versioning: true, depends_on: [q]}
)");
  const std::pair<const char*, const char*> want[] = {
      {"q", R"({"kind":"queue","name":null,"visibility_seconds":30,"max_attempts":5,
               "payload_tier":"standard","max_bytes":null,"depends_on":[]})"},
      {"b", R"({"kind":"bucket","name":null,"public":false,"billing_mode":"payg","quota_gb":null,
               "versioning":false,"depends_on":[]})"},
      {"db", R"({"kind":"database","name":null,"depends_on":[]})"},
      {"c", R"({"kind":"kv","name":"Cache store","depends_on":[]})"},
      {"q2", R"({"kind":"queue","name":null,"visibility_seconds":60,"max_attempts":3,
                "payload_tier":"large","max_bytes":1024,"depends_on":[]})"},
      {"b2", R"({"kind":"bucket","name":null,"public":true,"billing_mode":"plan","quota_gb":20,
                "versioning":true,"depends_on":["q"]})"},
  };
  // Equal sizes, together with the lookup of each wanted name below, rule out extra resources. It
  // also stops the test when normalized() has returned its empty map.
  ASSERT_EQ(resources.size(), std::size(want));
  for (const auto& [name, json] : want) EXPECT_EQ(canonical(resources.at(name)), canonicalText(json)) << name;
}

TEST(NormalizeEnvironment, BranchAndVariables) {
  ProblemList p;
  // Only string variables survive. B is a number and C is null, so both are dropped, while the
  // empty string in D is a valid value and stays.
  auto env = yamlMap("branch: '  release/1 '\nvariables: {A: x, B: 1, C: null, D: ''}\n");
  EXPECT_EQ(canonical(manifest::normalizeEnvironment("production", &env, p)),
            R"({"branch":"release/1","variables":{"A":"x","D":""}})");
  // A null pointer is allowed and gives the same result as an environment without any settings.
  EXPECT_EQ(canonical(manifest::normalizeEnvironment("production", nullptr, p)),
            R"({"branch":"main","variables":{}})");
  auto bare = yamlMap("variables: [A]\n");
  EXPECT_EQ(canonical(manifest::normalizeEnvironment("staging", &bare, p)),
            R"({"branch":"main","variables":{}})");
  // The list is shared by the three calls above, so this proves that dropping B, C and the
  // variables list was silent.
  EXPECT_TRUE(p.empty());

  auto blank = yamlMap("branch: '   '\n");
  auto number = yamlMap("branch: 7\n");
  // The returned maps are ignored here. Only the issues matter, and they must carry the
  // environment's name in their path and appear in call order.
  manifest::normalizeEnvironment("production", &blank, p);
  manifest::normalizeEnvironment("staging", &number, p);
  EXPECT_EQ(p.issues(), (std::vector<Issue>{
                            {"manifest_invalid", "environments.production.branch",
                             "Set a branch name of 120 characters or fewer."},
                            {"manifest_invalid", "environments.staging.branch", "branch must be a string."}}));
}

// The order of the result is that of first appearance, and repeats of a known name vanish without
// an issue.
TEST(NormalizeDependsOn, KnownNamesOnceInOrder) {
  // "Odd" is listed as a known name on purpose. It is still refused for its capital letter, with
  // the message for malformed names, so being in this set isn't enough.
  const std::set<std::string> names{"db", "cache", "Odd"};
  ProblemList p;
  auto list = yamlMap("v: [db, db, cache, missing, 5, Odd, db]\n").at("v");
  EXPECT_EQ(canonical(manifest::normalizeDependsOn(&list, "resources.a", names, p)), R"(["db","cache"])");
  // The index in each path counts positions in the source list, including the dropped repeat:
  // "missing" is at 3 although only two names were kept before it.
  EXPECT_EQ(p.issues(), (std::vector<Issue>{
                            {"unknown_resource", "resources.a.depends_on[3]",
                             "depends_on refers to unknown resource 'missing'."},
                            {"invalid_reference", "resources.a.depends_on[4]",
                             "depends_on entries must be logical resource names."},
                            {"invalid_reference", "resources.a.depends_on[5]",
                             "depends_on entries must be logical resource names."}}));
  ProblemList q;
  // A default-constructed Json is null. An absent list and a null one both mean no dependencies
  // and raise no issue, whereas a lone string is refused and not taken as a list of one.
  Json text("db"), null;
  EXPECT_TRUE(manifest::normalizeDependsOn(nullptr, "resources.a", names, q).empty());
  EXPECT_TRUE(manifest::normalizeDependsOn(&null, "resources.a", names, q).empty());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(manifest::normalizeDependsOn(&text, "resources.a", names, q).empty());
  EXPECT_EQ(q.issues(), (std::vector<Issue>{{"manifest_invalid", "resources.a.depends_on",
                                             "depends_on must be a list."}}));
}

// Each call below uses its own path, Q1 to Q4, so the issues in the shared list can be told apart.
TEST(NormalizeBinding, KindsScopesAndProblems) {
  ProblemList p;
  auto b = yamlMap(R"(
db: {database: main, scope: write, kv: other}
kv: {kv: carts, scope: write}
bad-scope: {database: main, scope: admin}
number: {database: 42}
none: {scope: read}
text: carts
)");
  // The entry names both a database and a kv. The database is used and this step raises no issue
  // about the second key.
  EXPECT_EQ(canonical(*manifest::normalizeBinding("DB", b.at("db"), "q", p)),
            R"({"alias":"DB","ref":"main","scope":"write","type":"database"})");
  // Only a database binding has a scope.
  EXPECT_EQ(canonical(*manifest::normalizeBinding("KV", b.at("kv"), "q", p)),
            R"({"alias":"KV","ref":"carts","type":"kv"})");
  EXPECT_TRUE(p.empty());
  // An invalid scope is reported but the binding is kept. The three calls after it lack a usable
  // reference, so they return nothing.
  EXPECT_TRUE(manifest::normalizeBinding("X", b.at("bad-scope"), "Q1", p).has_value());
  EXPECT_FALSE(manifest::normalizeBinding("X", b.at("number"), "Q2", p).has_value());
  EXPECT_FALSE(manifest::normalizeBinding("X", b.at("none"), "Q3", p).has_value());
  EXPECT_FALSE(manifest::normalizeBinding("X", b.at("text"), "Q4", p).has_value());
  EXPECT_EQ(p.issues(), (std::vector<Issue>{
                            {"manifest_invalid", "Q1.scope", "scope must be read or write."},
                            {"invalid_reference", "Q2.database", "Reference a resource name."},
                            {"manifest_invalid", "Q3", "Bind exactly one of database, kv, or bucket."},
                            {"manifest_invalid", "Q4", "Bind exactly one of database, kv, or bucket."}}));
}

// A trigger is dropped when an essential part is unusable, such as its schedule, queue, alias or
// bucket. A bad time zone, mode or prefix is reported and the trigger is still returned.
TEST(NormalizeTrigger, ProblemsThatOnlyNormalisationFinds) {
  auto t = yamlMap(R"(
cron61: {schedule: '61 * * * *'}
sixFields: {schedule: '0 0 * * * *'}
spacedZone: {schedule: '0 * * * *', timezone: New York}
badQueue: {queue: Jobs, alias: J}
badAlias: {queue: jobs, alias: j}
badMode: {queue: jobs, alias: J, mode: pull}
intervalText: {interval_minutes: soon}
notMap: 5
eventNotMap: {event: x}
eventBucket: {event: {bucket: Files}}
eventsText: {event: {bucket: files, events: created}}
eventsBad: {event: {bucket: files, events: [moved, created, 7]}}
eventsNone: {event: {bucket: files, events: [moved]}}
longPrefix: {event: {bucket: files, prefix: '/abc'}}
)");
  // Replaces the short prefix from the YAML with one that is 201 characters long once its two
  // slashes are gone, one more than the limit allows.
  t.at("longPrefix").asObject().at("event").asObject().at("prefix") = "//" + std::string(201, 'p');
  struct Case {
    // The key picks the YAML entry above, and kept says whether a trigger must be returned,
    // independently of the issues. "intervalText" is kept without any issue, while "spacedZone" is
    // kept with one.
    const char* key;
    bool kept;
    std::vector<Issue> issues;
  };
  // Two bad entries in one events list give a single issue, as "eventsBad" shows with moved and 7.
  // When no valid event is left, a second issue follows at the same path, so "eventsText" and
  // "eventsNone" expect two.
  const Case cases[] = {
      {"cron61", false, {{"manifest_invalid", "T.schedule", "Enter a five-field cron expression, for example 0 * * * *."}}},
      {"sixFields", false, {{"manifest_invalid", "T.schedule", "Enter a five-field cron expression, for example 0 * * * *."}}},
      {"spacedZone", true, {{"manifest_invalid", "T.timezone", "Use a time zone name."}}},
      {"badQueue", false, {{"invalid_reference", "T.queue", "Reference a queue."}}},
      {"badAlias", false, {{"manifest_invalid", "T.alias", "Use uppercase letters, numbers, and underscores for the alias."}}},
      {"badMode", true, {{"manifest_invalid", "T.mode", "mode must be send, consume, or both."}}},
      {"intervalText", true, {}},
      {"notMap", false, {{"manifest_invalid", "T", "Use exactly one of queue, schedule, interval_minutes, or event."}}},
      {"eventNotMap", false, {{"manifest_invalid", "T.event", "event must be a map."}}},
      {"eventBucket", false, {{"invalid_reference", "T.event.bucket", "Reference a bucket."}}},
      {"eventsText", false,
       {{"manifest_invalid", "T.event.events", "Choose from created, updated, deleted, renamed, and restored."},
        {"manifest_invalid", "T.event.events", "Choose at least one object event."}}},
      {"eventsBad", true,
       {{"manifest_invalid", "T.event.events", "Choose from created, updated, deleted, renamed, and restored."}}},
      {"eventsNone", false,
       {{"manifest_invalid", "T.event.events", "Choose from created, updated, deleted, renamed, and restored."},
        {"manifest_invalid", "T.event.events", "Choose at least one object event."}}},
      {"longPrefix", true, {{"size_limit", "T.event.prefix", "That prefix is too long."}}},
  };
  for (const auto& c : cases) {
    // A new list for each case keeps the issues of one case out of the comparison for the next.
    ProblemList p;
    auto got = manifest::normalizeTrigger(t.at(c.key), "T", p);
    EXPECT_EQ(got.has_value(), c.kept) << c.key;
    EXPECT_EQ(p.issues(), c.issues) << c.key;
  }
  ProblemList p;
  // The loop checked only whether a trigger was returned; here its content counts. An interval
  // that can't be read as a number falls back to 60.
  EXPECT_EQ(canonical(*manifest::normalizeTrigger(t.at("intervalText"), "T", p)),
            R"({"interval_minutes":60,"type":"interval"})");
  EXPECT_EQ(canonical(*manifest::normalizeTrigger(t.at("eventsBad"), "T", p)),
            R"({"events":["created"],"prefix":"","ref":"files","type":"event"})");
  // A prefix of exactly 200 characters after trimming is accepted.
  t.at("longPrefix").asObject().at("event").asObject().at("prefix") = " /" + std::string(200, 'p');
  // The list p already holds the issue from "eventsBad", so the check for no issues needs an empty
  // one.
  ProblemList q;
  EXPECT_TRUE(manifest::normalizeTrigger(t.at("longPrefix"), "T", q).has_value());
  EXPECT_TRUE(q.empty());
}

TEST(NormalizeRoutes, DefaultsDuplicatesAndCase) {
  struct Case {
    const char* yaml;
    const char* want;
    std::vector<Issue> issues;
  };
  // A missing routes key gives the builtin default, but an explicit empty list means no routes at
  // all. Null is reported and then treated like a missing key. Hostnames are lowercased before
  // they are compared, so "A.example.com" repeats "a.example.com". The refused {builtin: 'yes'}
  // doesn't count as the builtin route, which is why the valid one after it isn't called a second.
  const Case cases[] = {
      {"{}", R"([{"hostname":null,"mode":null,"type":"builtin"}])", {}},
      {"{routes: []}", "[]", {}},
      {"{routes: null}", R"([{"hostname":null,"mode":null,"type":"builtin"}])",
       {{"manifest_invalid", "P.routes", "routes must be a list."}}},
      {"{routes: [{hostname: ' API.Example.com '}, {hostname: b.example.com, mode: ''}]}",
       R"([{"hostname":"api.example.com","mode":"http","type":"hostname"},)"
       R"({"hostname":"b.example.com","mode":"http","type":"hostname"}])",
       {}},
      {"{routes: [{hostname: a.example.com}, {builtin: true}, {hostname: A.example.com}, {builtin: true}]}",
       R"([{"hostname":"a.example.com","mode":"http","type":"hostname"},)"
       R"({"hostname":null,"mode":null,"type":"builtin"}])",
       {{"manifest_invalid", "P.routes[2].hostname", "That hostname is repeated."},
        {"manifest_invalid", "P.routes[3]", "Only one builtin route is allowed."}}},
      {"{routes: [{builtin: 'yes'}, {builtin: true}, 4, {mode: http}, {hostname: a..b}, {hostname: 5}]}",
       R"([{"hostname":null,"mode":null,"type":"builtin"}])",
       {{"manifest_invalid", "P.routes[0]", "A builtin route is written as {builtin: true}."},
        {"manifest_invalid", "P.routes[2]", "Each route must be a map."},
        {"manifest_invalid", "P.routes[3]", "Use {builtin: true} or {hostname: ...}."},
        {"manifest_invalid", "P.routes[4].hostname", "Enter a valid hostname."},
        {"manifest_invalid", "P.routes[5].hostname", "Enter a valid hostname."}}},
  };
  for (const auto& c : cases) {
    ProblemList p;
    // The "w: " prefix makes each case the value of a key, since yamlMap needs a map at the top.
    // The temporary map lives until the statement ends, long enough for the call to read from it.
    EXPECT_EQ(canonical(manifest::normalizeRoutes(yamlMap(std::string("w: ") + c.yaml).at("w").asObject(), "P", p)),
              c.want)
        << c.yaml;
    EXPECT_EQ(p.issues(), c.issues) << c.yaml;
  }
}

// A worker with several faults still yields a usable object: bad env entries and triggers are left
// out, and the rest is normalised.
TEST(NormalizeWorker, EnvEntriesAndMainProblems) {
  ProblemList p;
  auto w = yamlMap(R"(
main: 'src\index.js'
env: {BOTH: {secret: A, variable: B}, LOWER: {secret: api_key}, TEXT: KEY, OK: {secret: A, note: x}}
triggers: [{schedule: '61 * * * *'}, {queue: jobs, alias: J}]
)");
  // Receives the source index of each trigger that was kept. The first one here has minute 61 and
  // is dropped, so the only remaining trigger came from index 1.
  std::vector<std::size_t> positions;
  auto worker = manifest::normalizeWorker(w, "resources.api", p, &positions);
  EXPECT_EQ(canonical(worker.at("env")), R"({"OK":{"ref":"A","type":"secret"}})");
  // A refused main is stored as an empty string, so the key is present even though an issue was
  // raised.
  EXPECT_EQ(worker.at("main"), Json(""));
  EXPECT_EQ(worker.at("triggers").asArray().size(), 1u);
  EXPECT_EQ(positions, std::vector<std::size_t>{1});
  // sorted() orders the issues by path, so the expectation doesn't depend on the order in which
  // the worker's parts are processed.
  EXPECT_EQ(p.sorted(),
            (std::vector<Issue>{
                {"manifest_invalid", "resources.api.env.BOTH", "Use exactly one of {secret: NAME} or {variable: NAME}."},
                {"manifest_invalid", "resources.api.env.LOWER", "Reference a name written in uppercase letters."},
                {"manifest_invalid", "resources.api.env.TEXT", "Use exactly one of {secret: NAME} or {variable: NAME}."},
                {"manifest_invalid", "resources.api.main", "main must use forward slashes."},
                {"manifest_invalid", "resources.api.triggers[0].schedule",
                 "Enter a five-field cron expression, for example 0 * * * *."}}));
}

}  // namespace
