/*
 * Checks the shape rules for a manifest before any reference is looked up: which fields each map
 * may hold, their types, ranges and lengths, and the exact message for each fault. Small builders
 * wrap a fragment in an otherwise valid document, schemaIssues turns the result into path and
 * message pairs, and runCases compares the whole list with the expected one. Expected lists must
 * therefore be complete and in sorted order, by path and then by message, both byte by byte. The
 * cron tests at the end call the cron checks directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "manifest/schema.h"
#include "manifest_test_util.h"

using manifesttest::yamlMap;
using support::Object;

namespace {

using Found = std::vector<std::pair<std::string, std::string>>;  // path, message

// A valid document around the given resource entries (each line indented by two blanks).
std::string withResources(const std::string& entries) {
  // resources comes last so that the entries fall under it, and production is there so that only
  // faults in the entries show up.
  return "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n" + entries;
}

std::string withEnvironments(const std::string& entries) {
  // Here environments comes last instead. An empty map has to be passed as an explicit {}, because
  // no entries at all would make the value null, which gets a different message.
  return "version: 1\nstack: shop\nresources: {}\nenvironments:\n" + entries;
}

// Schema issues as (path, message); every one of them must carry the generic code.
Found schemaIssues(const std::string& text) {
  Found out;
  for (const auto& issue : manifest::validateSchema(yamlMap(text))) {
    EXPECT_EQ(issue.code, "manifest_invalid") << issue.text();
    // The order is kept as validateSchema returns it, so the comparisons also test its sorting.
    out.emplace_back(issue.path, issue.message);
  }
  return out;
}

// One whole document and all the issues it must give; an empty want means that the document is
// valid.
struct Case {
  const char* name;
  std::string yaml;
  Found want;
};

void runCases(const std::vector<Case>& cases) {
  // Comparing whole lists makes an extra, missing or misplaced issue fail. EXPECT lets the
  // remaining cases run, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(schemaIssues(c.yaml), c.want) << c.name;
}

const char* const kStackSlug =
    "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, and "
    "hyphens.";

TEST(Schema, DocumentRoot) {
  // Field names are case-sensitive: Resources is reported as unknown and resources as missing,
  // with the capital sorting first. A missing stack has its own message, while a malformed one and
  // the number 12 share the slug message. A missing version and a wrong one read the same.
  runCases({
      {"valid", withResources("  db: {kind: database}\n"), {}},
      {"only version",
       "version: 1\n",
       {{"environments", "Add an environments map with a production environment."},
        {"resources", "Add a resources map (it may be empty)."},
        {"stack", "Set a stack slug."}}},
      {"unknown key sorts before its lower-case twin",
       "version: 1\nstack: shop\nenvironments: {production: {}}\nResources: {}\n",
       {{"Resources", "Unknown field Resources."},
        {"resources", "Add a resources map (it may be empty)."}}},
      {"version and stack",
       "version: 2\nstack: Shop\nenvironments: {production: {}}\nresources: {}\n",
       {{"stack", kStackSlug}, {"version", "Use version: 1."}}},
      {"stack not text", "version: 1\nstack: 12\nenvironments: {production: {}}\nresources: {}\n",
       {{"stack", kStackSlug}}},
      {"missing version", "stack: shop\nenvironments: {production: {}}\nresources: {}\n",
       {{"version", "Use version: 1."}}},
  });
}

TEST(Schema, Environments) {
  std::string branch120, branch121;
  // Each é is two bytes in UTF-8, so branch120 is 120 characters in 240 bytes and must pass. One
  // more letter makes branch121 too long. A limit that counted bytes would refuse both.
  for (int i = 0; i < 120; ++i) branch120 += "é";
  branch121 = branch120 + "e";
  // One fault does not hide another unless the value is of the wrong type. The empty map breaks
  // two rules and gets both messages, whereas null stops at not being a map. Staging has a bad
  // name but its contents are still checked, and lower: 1 is wrong both as a name and as a value.
  // Variable values may have 4096 characters, so 4097 is the first length refused.
  runCases({
      {"empty map", withEnvironments("  {}\n"),
       {{"environments", "Provide at least a production environment."},
        {"environments", "The manifest must define a production environment."}}},
      {"null", "version: 1\nstack: shop\nresources: {}\nenvironments:\n",
       {{"environments", "environments must be a map."}}},
      {"no production", withEnvironments("  staging: {}\n"),
       {{"environments", "The manifest must define a production environment."}}},
      {"bad name is still examined",
       withEnvironments("  production: {}\n  Staging: {branch: '', variables: {lower: 1}, extra: x}\n"),
       {{"environments.Staging",
         "Environment names start with a lowercase letter and use lowercase letters, numbers, and "
         "hyphens."},
        {"environments.Staging.branch", "Set a branch name of 120 characters or fewer."},
        {"environments.Staging.extra", "Unknown field extra."},
        {"environments.Staging.variables.lower",
         "Use uppercase letters, numbers, and underscores for variable names."},
        {"environments.Staging.variables.lower",
         "environments.Staging.variables.lower must be a string."}}},
      {"environment not a map", withEnvironments("  production: main\n"),
       {{"environments.production", "environments.production must be a map."}}},
      {"branch lengths count characters",
       withEnvironments("  production: {branch: '" + branch120 + "'}\n  long: {branch: '" +
                        branch121 + "'}\n  num: {branch: 5}\n"),
       {{"environments.long.branch", "Set a branch name of 120 characters or fewer."},
        {"environments.num.branch", "branch must be a string."}}},
      {"variables not a map", withEnvironments("  production: {variables: [A]}\n"),
       {{"environments.production.variables", "variables must be a map."}}},
      {"variable values",
       withEnvironments("  production:\n    variables:\n      OK: '" + std::string(4096, 'v') +
                        "'\n      BIG: '" + std::string(4097, 'v') + "'\n      NUL: null\n"),
       {{"environments.production.variables.BIG",
         "environments.production.variables.BIG must be 4096 characters or fewer."},
        {"environments.production.variables.NUL",
         "environments.production.variables.NUL must be a string."}}},
  });
}

TEST(Schema, ResourcesMapAndCommonKeys) {
  std::string fiftyOne;
  // Each entry is valid by itself, so 51 of them break only the limit of 50.
  for (int i = 0; i < 51; ++i) fiftyOne += "  db" + std::to_string(i) + ": {kind: database}\n";
  std::string deps51 = "[";
  // Builds [d0, d1, ..., d50], with the comma left out before the first name.
  for (int i = 0; i < 51; ++i) deps51 += (i ? ", d" : "d") + std::to_string(i);
  deps51 += "]";
  // The allowed keys depend on the kind, so without a known kind only the kind is reported, not
  // foo or memory_mb: 3. A null or empty name is accepted, but a null depends_on is not. In the
  // list of c, entries 0 to 6 pass although d has no entry for e, f or g to match: names are
  // checked for form here, not looked up. Entries 7, 8 and 9 are a number, a capitalised name and
  // null.
  runCases({
      {"not a map", "version: 1\nstack: shop\nenvironments: {production: {}}\nresources: []\n",
       {{"resources", "resources must be a map."}}},
      {"more than fifty", withResources(fiftyOne),
       {{"resources", "An environment can have at most 50 resources."}}},
      {"names and values",
       withResources("  Api: {kind: kv}\n  db: 5\n"),
       {{"resources.Api",
         "Resource names start with a lowercase letter and use lowercase letters, numbers, and "
         "hyphens."},
        {"resources.db", "resources.db must be a map."}}},
      {"kind missing or unknown hides every other key",
       withResources("  a: {main: x.js, foo: 1}\n  b: {kind: Worker, foo: 1, memory_mb: 3}\n"),
       {{"resources.a.kind", "kind must be worker, database, kv, queue, or bucket."},
        {"resources.b.kind", "kind must be worker, database, kv, queue, or bucket."}}},
      {"keys not allowed for the kind", withResources("  db: {kind: database, main: x.js}\n"),
       {{"resources.db.main", "Unknown field main."}}},
      {"names",
       withResources("  a: {kind: kv, name: 5}\n  b: {kind: kv, name: '" + std::string(64, 'n') +
                     "'}\n  c: {kind: kv, name: ''}\n  d: {kind: kv, name: null}\n  e: {kind: kv, "
                     "name: '" + std::string(63, 'n') + "'}\n"),
       {{"resources.a.name", "Name must be a string."},
        {"resources.b.name", "Name must be 63 characters or fewer."}}},
      {"depends_on",
       withResources("  a: {kind: kv, depends_on: db}\n  b: {kind: kv, depends_on: " + deps51 +
                     "}\n  c: {kind: kv, depends_on: [a, b, c, d, e, f, g, 7, Up, null]}\n  d: "
                     "{kind: kv, depends_on: null}\n"),
       {{"resources.a.depends_on", "depends_on must be a list."},
        {"resources.b.depends_on", "depends_on can have at most 50 entries."},
        {"resources.c.depends_on.7", "depends_on entries must be logical resource names."},
        {"resources.c.depends_on.8", "depends_on entries must be logical resource names."},
        {"resources.c.depends_on.9", "depends_on entries must be logical resource names."},
        {"resources.d.depends_on", "depends_on must be a list."}}},
  });
}

TEST(Schema, QueueAndBucket) {
  // Numbers may be written as text: '12', '0' and the quota '5' pass, while soon is not a number.
  // Booleans may not, so public: 'true' is refused. The bounds are inclusive, with 43200 accepted
  // and 43201 refused. A payload_tier of blanks fails, but ' Large ' passes. For a plan-billed
  // bucket a null quota_gb counts both as missing and as not a number, hence two issues for b1;
  // the 0 in b2 is present and only out of range.
  runCases({
      {"queue fields",
       withResources("  q: {kind: queue, visibility_seconds: 43200, max_attempts: 0, max_bytes: 0, "
                     "payload_tier: '  '}\n  r: {kind: queue, visibility_seconds: 43201, "
                     "max_attempts: soon, max_bytes: '12', payload_tier: '" +
                     std::string(33, 't') + "'}\n  s: {kind: queue, payload_tier: ' Large ', "
                     "visibility_seconds: '0', extra: 1}\n"),
       {{"resources.q.max_attempts", "max_attempts must be between 1 and 100."},
        {"resources.q.max_bytes", "max_bytes must be at least 1."},
        {"resources.q.payload_tier", "Choose a payload size."},
        {"resources.r.max_attempts", "max_attempts must be a number."},
        {"resources.r.payload_tier", "Choose a payload size."},
        {"resources.r.visibility_seconds", "visibility_seconds must be between 0 and 43200."},
        {"resources.s.extra", "Unknown field extra."}}},
      {"bucket fields",
       withResources("  b1: {kind: bucket, billing_mode: plan, quota_gb: null}\n"
                     "  b2: {kind: bucket, billing_mode: plan, quota_gb: 0}\n"
                     "  b3: {kind: bucket, public: 'true', versioning: 1, billing_mode: PAYG, "
                     "quota_gb: 100000}\n"
                     "  b4: {kind: bucket, billing_mode: plan}\n"
                     "  b5: {kind: bucket, billing_mode: plan, quota_gb: '5', public: false}\n"),
       {{"resources.b1.quota_gb", "A plan-billed bucket needs a quota_gb."},
        {"resources.b1.quota_gb", "quota_gb must be a number."},
        {"resources.b2.quota_gb", "quota_gb must be between 1 and 100000."},
        {"resources.b3.billing_mode", "billing_mode must be payg or plan."},
        {"resources.b3.public", "public must be true or false."},
        {"resources.b3.versioning", "versioning must be true or false."},
        {"resources.b4.quota_gb", "A plan-billed bucket needs a quota_gb."}}},
  });
}

TEST(Schema, WorkerFields) {
  // An empty, missing or non-text main gives the same message, but three blanks pass. The longest
  // main is 255 characters. memory_mb takes '128' as text yet refuses 128.0, and timeout_ms is a
  // fixed list, so 3000 fails although it lies between two allowed values. An explicit null is not
  // accepted for a switch such as logs_enabled.
  runCases({
      {"worker fields",
       withResources("  w1: {kind: worker, main: ''}\n"
                     "  w2: {kind: worker}\n"
                     "  w3: {kind: worker, main: '   ', memory_mb: '128', timeout_ms: 30000}\n"
                     "  w4: {kind: worker, main: '" + std::string(256, 'x') +
                     "', memory_mb: 128.0, timeout_ms: 3000, cache_enabled: 'no', logs_enabled: "
                     "null, metrics_enabled: 1, image: x}\n"
                     "  w5: {kind: worker, main: '" + std::string(255, 'x') + "'}\n"
                     "  w6: {kind: worker, main: 7}\n"),
       {{"resources.w1.main", "main must be a file path."},
        {"resources.w2.main", "main must be a file path."},
        {"resources.w4.cache_enabled", "cache_enabled must be true or false."},
        {"resources.w4.image", "Unknown field image."},
        {"resources.w4.logs_enabled", "logs_enabled must be true or false."},
        {"resources.w4.main", "main must be 255 characters or fewer."},
        {"resources.w4.memory_mb", "memory_mb must be one of 64, 128, 256, 512."},
        {"resources.w4.metrics_enabled", "metrics_enabled must be true or false."},
        {"resources.w4.timeout_ms", "timeout_ms must be one of 1000, 5000, 10000, 30000."},
        {"resources.w6.main", "main must be a file path."}}},
  });
}

std::string worker(const std::string& extra) {
  // main is set so that a missing one adds no issue. The extra lines need four blanks to become
  // fields of w.
  return withResources("  w:\n    kind: worker\n    main: a.js\n" + extra);
}

std::string manyEntries(const char* prefix, int n, const char* value) {
  std::string out;
  // Six blanks place the entries below a worker field such as env. The number makes each name
  // unique: prefix E with n = 51 gives E0 to E50.
  for (int i = 0; i < n; ++i) out += std::string("      ") + prefix + std::to_string(i) + ": " + value + "\n";
  return out;
}

TEST(Schema, WorkerEnvAndBindings) {
  // The names on both sides are checked: API_KEY refers to a lowercase secret, while lower is
  // itself a bad name. A value that is not a map gets the same message as one with no choice or
  // two. The scope field belongs to database bindings only, so CACHE reports it as unknown even
  // though read is a valid scope. The counts of 51 and 33 are each one over the limit.
  runCases({
      {"env entries",
       worker("    env: {API_KEY: {secret: api_key}, BOTH: {secret: A, variable: B}, EMPTY: {}, "
              "TEXT: KEY, lower: {secret: A}, EXTRA: {secret: A, note: x}, OK: {variable: "
              "LOG_LEVEL}}\n"),
       {{"resources.w.env.API_KEY", "Reference a name written in uppercase letters."},
        {"resources.w.env.BOTH", "Use exactly one of {secret: NAME} or {variable: NAME}."},
        {"resources.w.env.EMPTY", "Use exactly one of {secret: NAME} or {variable: NAME}."},
        {"resources.w.env.EXTRA.note", "Unknown field note."},
        {"resources.w.env.TEXT", "Use exactly one of {secret: NAME} or {variable: NAME}."},
        {"resources.w.env.lower", "Use uppercase letters, numbers, and underscores for names."}}},
      {"env not a map", worker("    env: []\n"), {{"resources.w.env", "env must be a map."}}},
      {"env of 51 entries", worker("    env:\n" + manyEntries("E", 51, "{secret: S}")),
       {{"resources.w.env", "A worker can have at most 50 environment entries."}}},
      {"bindings",
       worker("    bindings: {DB: {database: main-db, scope: admin}, CACHE: {kv: carts, scope: "
              "read}, X: {database: a, kv: b}, x: {kv: c}, NUM: {database: 42}, STR: files, NONE: "
              "{scope: read}, W: {database: d, scope: write}, F: {bucket: f}}\n"),
       {{"resources.w.bindings.CACHE.scope", "Unknown field scope."},
        {"resources.w.bindings.DB.scope", "scope must be read or write."},
        {"resources.w.bindings.NONE", "Bind exactly one of database, kv, or bucket."},
        {"resources.w.bindings.NUM.database", "Reference a resource name."},
        {"resources.w.bindings.STR", "Bind exactly one of database, kv, or bucket."},
        {"resources.w.bindings.X", "Bind exactly one of database, kv, or bucket."},
        {"resources.w.bindings.x",
         "Use uppercase letters, numbers, and underscores for binding aliases."}}},
      {"bindings not a map", worker("    bindings: DB\n"),
       {{"resources.w.bindings", "bindings must be a map."}}},
      {"33 bindings", worker("    bindings:\n" + manyEntries("B", 33, "{kv: c}")),
       {{"resources.w.bindings", "A worker can have at most 32 bindings."}}},
  });
}

TEST(Schema, WorkerTriggers) {
  // Used in trigger 10, which expects no issue for its length because that event has other faults;
  // trigger 15 shows the length message on its own.
  const std::string prefix300(300, 'p');
  // The paths hold list indexes compared as text, so 10 to 16 sort between 1 and 2. Trigger 3 gets
  // only a timezone issue: minute 61 passes the schema and is refused later in the pipeline,
  // whereas the four fields of trigger 2 fail here. Trigger 8 has two bad events but gets one
  // issue for the list. Trigger 14 uses known events only, but names created twice. Trigger 13 is
  // valid and sits on two bounds, batch_size 100 and max_wait_seconds 0.
  runCases({
      {"every trigger kind",
       worker("    triggers:\n"
              "      - {queue: jobs}\n"
              "      - {queue: jobs, alias: JOBS, mode: pull, batch_size: 0, max_wait_seconds: 21}\n"
              "      - {schedule: '* * * *'}\n"
              "      - {schedule: '61 * * * *', timezone: ' '}\n"
              "      - {interval_minutes: 4}\n"
              "      - {interval_minutes: 5, timezone: UTC}\n"
              "      - {queue: jobs, schedule: '0 * * * *'}\n"
              "      - 7\n"
              "      - {event: {bucket: files, events: [created, Created, moved]}}\n"
              "      - {event: {bucket: files, events: []}}\n"
              "      - {event: {events: created, prefix: '" + prefix300 + "', x: 1}}\n"
              "      - {event: files}\n"
              "      - {queue: Jobs, alias: J}\n"
              "      - {queue: jobs, alias: J, mode: both, batch_size: 100, max_wait_seconds: 0}\n"
              "      - {event: {bucket: 5, events: [created, updated, deleted, renamed, restored, "
              "created], prefix: 5}}\n"
              "      - {event: {bucket: f, prefix: '" + std::string(257, 'p') + "'}}\n"
              "      - {schedule: '0 * * * *', timezone: '" + std::string(65, 'z') + "'}\n"),
       {{"resources.w.triggers.0.alias",
         "Use uppercase letters, numbers, and underscores for the alias."},
        {"resources.w.triggers.1.batch_size", "batch_size must be between 1 and 100."},
        {"resources.w.triggers.1.max_wait_seconds", "max_wait_seconds must be between 0 and 20."},
        {"resources.w.triggers.1.mode", "mode must be send, consume, or both."},
        {"resources.w.triggers.10.event.bucket", "Reference a bucket."},
        {"resources.w.triggers.10.event.events",
         "Choose from created, updated, deleted, renamed, and restored."},
        {"resources.w.triggers.10.event.x", "Unknown field x."},
        {"resources.w.triggers.11.event", "event must be a map."},
        {"resources.w.triggers.12.queue", "Reference a queue."},
        {"resources.w.triggers.14.event.bucket", "Reference a bucket."},
        {"resources.w.triggers.14.event.events",
         "Choose from created, updated, deleted, renamed, and restored."},
        {"resources.w.triggers.14.event.prefix", "prefix must be a string."},
        {"resources.w.triggers.15.event.prefix", "That prefix is too long."},
        {"resources.w.triggers.16.timezone", "Use a time zone name."},
        {"resources.w.triggers.2.schedule",
         "Enter a five-field cron expression, for example 0 * * * *."},
        {"resources.w.triggers.3.timezone", "Use a time zone name."},
        {"resources.w.triggers.4.interval_minutes", "interval_minutes must be between 5 and 1440."},
        {"resources.w.triggers.5.timezone", "Unknown field timezone."},
        {"resources.w.triggers.6",
         "Use exactly one of queue, schedule, interval_minutes, or event."},
        {"resources.w.triggers.7",
         "Use exactly one of queue, schedule, interval_minutes, or event."},
        {"resources.w.triggers.8.event.events",
         "Choose from created, updated, deleted, renamed, and restored."},
        {"resources.w.triggers.9.event.events", "Choose at least one object event."}}},
      {"triggers not a list", worker("    triggers: {queue: jobs}\n"),
       {{"resources.w.triggers", "triggers must be a list."}}},
      {"21 triggers", [] {
         // An interval of 60 is within 5 to 1440, so the only fault is one trigger more than the
         // 20 allowed.
         std::string t = "    triggers:\n";
         for (int i = 0; i < 21; ++i) t += "      - {interval_minutes: 60}\n";
         return worker(t);
       }(),
       {{"resources.w.triggers", "A worker can have at most 20 triggers."}}},
  });
}

TEST(Schema, WorkerRoutes) {
  // Going over the limit of 5 does not stop the checks of single routes, so the eleven entries
  // give the count issue as well as their own. A builtin route takes no other field, not even a
  // valid mode. A hostname needs a dot, which is why ab fails and a.b passes, and capitals, empty
  // labels, a leading hyphen and a trailing dot are refused. The last route is valid and gives no
  // issue.
  runCases({
      {"builtin and a short hostname pass", worker("    routes: [{builtin: true}, {hostname: a.b}]\n"),
       {}},
      {"every route rule",
       worker("    routes:\n"
              "      - {builtin: false}\n"
              "      - {builtin: true, mode: http}\n"
              "      - {hostname: Ab.c}\n"
              "      - {hostname: a..b}\n"
              "      - {hostname: ab}\n"
              "      - {hostname: -a.b}\n"
              "      - {hostname: a.b., mode: ftp, port: 80}\n"
              "      - x\n"
              "      - {builtin: true, hostname: a.b}\n"
              "      - {mode: http}\n"
              "      - {hostname: api.example.com, mode: webhook}\n"),
       {{"resources.w.routes", "A worker can have at most 5 routes."},
        {"resources.w.routes.0", "A builtin route is written as {builtin: true}."},
        {"resources.w.routes.1", "A builtin route is written as {builtin: true}."},
        {"resources.w.routes.2.hostname", "Enter a valid hostname."},
        {"resources.w.routes.3.hostname", "Enter a valid hostname."},
        {"resources.w.routes.4.hostname", "Enter a valid hostname."},
        {"resources.w.routes.5.hostname", "Enter a valid hostname."},
        {"resources.w.routes.6.hostname", "Enter a valid hostname."},
        {"resources.w.routes.6.mode", "mode must be http or webhook."},
        {"resources.w.routes.6.port", "Unknown field port."},
        {"resources.w.routes.7", "Each route must be a map."},
        {"resources.w.routes.8", "Use {builtin: true} or {hostname: ...}, not both."},
        {"resources.w.routes.9", "Use {builtin: true} or {hostname: ...}."}}},
      {"routes not a list", worker("    routes: null\n"),
       {{"resources.w.routes", "routes must be a list."}}},
  });
}

TEST(Cron, FiveNumericFields) {
  // Any run of blanks or tabs separates fields, and blanks at either end are ignored. Weekdays run
  // from 0 to 7, and an empty step as in 5/ is accepted.
  for (const char* ok : {"*/15 * * * *", "0 0 1-31/2 * *", "0 0 * * 7", "0 9 * * 1-5", "5/ * * * *",
                         "  0\t9 * *  1,3,5  ", "59 23 31 12 0", "0-59/59 * * * *"})
    EXPECT_TRUE(manifest::validCron(ok)) << ok;
  // Ranges may not run backwards, a step must be at least 1 and no larger than the field's highest
  // value, and lists may have no empty item. Month names and ? are not understood, and days of the
  // month start at 1.
  for (const char* bad : {"0 24 * * *", "60 * * * *", "5-1 * * * *", "*/0 * * * *", "*/60 * * * *",
                          "0 0 0 * *", "1,,2 * * * *", "5, * * * *", "0 * * *", "0 * * * * *",
                          "0 0 * JAN *", "0 0 ? * *", "*-5 * * * *", "** * * * *", "/5 * * * *",
                          "0 0 * 13 *", "0 0 * * 8", "-1 * * * *", "", "1-2-3 * * * *"})
    EXPECT_FALSE(manifest::validCron(bad)) << bad;
  // Fields count from 0, so 3 is the month. Its highest value is 12, which makes 12 the largest
  // step and 13 too large; as a day of the month, 13 would have passed.
  EXPECT_TRUE(manifest::validCronField("1-12/12", 3));
  EXPECT_FALSE(manifest::validCronField("1-12/13", 3));
}

}  // namespace
