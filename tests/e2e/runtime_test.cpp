// vmr-local runs what it deploys: workers answer on their routes with their variables and
// secrets, errors and time-outs stay inside the runtime, updates switch without failed requests,
// rollback switches back and destroy stops the worker.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using RuntimeTest = e2e::RuntimeService;
using e2e::num;

// The value is 18 characters long and starts with "hunter2". The worker reports just that length
// and its first seven characters, so a new value here needs a new expected answer in the first
// test. The whole text must stay distinctive, because files are searched for it.
constexpr const char* kSecretValue = "hunter2-do-not-log";

// A module-level counter shows whether a request reached a fresh process.
constexpr const char* kApiWorker = R"js(
let served = 0;
export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    served += 1;
    if (url.pathname === '/boom') throw new Error('kaboom from the worker');
    if (url.pathname === '/slow') await new Promise((r) => setTimeout(r, 60000));
    if (url.pathname === '/log') console.log('line', url.searchParams.get('n'));
    return new Response(JSON.stringify({
      host: url.host, path: url.pathname + url.search, greeting: env.GREETING,
      secret: [env.TOKEN.length, env.TOKEN.slice(0, 7)], served,
      keys: Object.keys(env).sort(),
    }), { headers: { 'content-type': 'application/json', 'x-worker': 'api' } });
  },
};
)js";

// The text of workerExtra lands right after the routes array, inside the "api" worker, so a value
// that is not empty must begin with a comma. The three braces after it close the worker, the
// resources and the manifest. The manifest refers to the secret API_TOKEN, and the tests that
// deploy it set that secret first, even when their worker never reads it. Its timeout_ms of 1000
// is what the time-out checks below count on.
std::string manifest(const std::string& workerExtra = "") {
  return R"({"version": 1, "stack": "demo",
    "environments": {"production": {"variables": {"GREETING": "hello", "UNUSED": "x"}}},
    "resources": {"api": {"kind": "worker", "main": "src/api.js", "timeout_ms": 1000,
      "env": {"GREETING": {"variable": "GREETING"}, "TOKEN": {"secret": "API_TOKEN"}},
      "routes": [{"builtin": true}, {"hostname": "api.example.test"}])" +
         workerExtra + "}}}";
}

TEST_F(RuntimeTest, WorkerAnswersOnItsRoutesWithVariablesAndSecrets) {
  createStack();
  setSecret("API_TOKEN", kSecretValue);
  ASSERT_GT(deploy(manifest(), {{"api", kApiWorker}}), 0);

  e2e::Answer a;
  // The last answer stays in a, so the failure message and the checks below look at the very
  // answer that ended the polling.
  ASSERT_TRUE(eventually([&] { return (a = call(builtinHost("api"), "/hi?x=1")).status == 200; }))
      << a.status << " " << a.body;
  auto v = e2e::parseJson(a.body);
  EXPECT_EQ(e2e::requiredText(v, {"greeting"}), "hello");
  // The worker's code never holds the value, so the store can be searched for it below.
  EXPECT_EQ(*support::encode(e2e::required(v, {"secret"})), R"([18,"hunter2"])");
  EXPECT_EQ(e2e::requiredText(v, {"path"}), "/hi?x=1");
  // Only the worker's own env entries: no variable it does not name, nothing of vmr-local's.
  EXPECT_EQ(*support::encode(e2e::required(v, {"keys"})), R"(["GREETING","TOKEN"])");

  // The hostname route, with and without a port, in any case.
  for (std::string host : {"api.example.test", "API.Example.Test:8080"}) {
    auto h = call(host, "/");
    EXPECT_EQ(h.status, 200) << host << " " << h.body;
  }

  // The log says where the worker answers.
  const std::string apps = std::to_string(service().appsPort());
  // Both addresses stand in the order of the manifest's routes, each with the apps port. The
  // closing newline is part of the search, so a further address on the line would fail it.
  const std::string live = "live: demo/production/api at http://api.production.demo.localhost:" + apps +
                           "/ http://api.example.test:" + apps + "/\n";
  EXPECT_TRUE(eventually([&] { return testutil::readFile(logFile()).find(live) != std::string::npos; }))
      << testutil::readFile(logFile());

  // Unknown hosts are told what is deployed.
  auto none = call("nothing.production.demo.localhost", "/");
  // The body must list both kinds of route, the built-in name and the custom hostname.
  EXPECT_EQ(none.status, 404);
  EXPECT_THAT(none.body, HasSubstr("api.production.demo.localhost"));
  EXPECT_THAT(none.body, HasSubstr("api.example.test"));

  // The secret's value never reaches vmr-local's log, nor its store in the clear.
  for (const char* file : {"service.log", "data/state.db", "data/state.db-wal"}) {
    // The log lies beside the data folder, hence the parent path. The -wal file is searched too,
    // since SQLite may hold recent writes there before they reach the main database file.
    std::string text = testutil::readFile(dataDir().parent_path() / file);
    EXPECT_EQ(text.find(kSecretValue), std::string::npos) << file;
  }
  auto key = std::filesystem::status(dataDir() / "secrets.key").permissions();
  // The mask keeps the nine permission bits, and the comparison is exact: owner read and write
  // (0600). A single bit for group or others fails it.
  EXPECT_EQ(key & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The API lists the secret without its value.
  auto listed = api("GET", "/api/v1/stacks/demo/environments/production/secrets");
  EXPECT_THAT(listed.body, HasSubstr("API_TOKEN"));
  EXPECT_THAT(listed.body, Not(HasSubstr(kSecretValue)));
}

// Answers without a body, HEAD, and a request for another protocol.
constexpr const char* kStatusWorker = R"js(
export default {
  async fetch(request) {
    const path = new URL(request.url).pathname;
    if (path === '/304') return new Response(null, { status: 304, headers: { etag: '"v1"' } });
    if (path === '/204') return new Response(null, { status: 204 });
    return new Response('hello', { headers: { 'x-kind': 'text' } });
  },
};
)js";

TEST_F(RuntimeTest, AnswersWithoutABodyAndUpgradesEndAtOnce) {
  createStack();
  setSecret("API_TOKEN", kSecretValue);
  ASSERT_GT(deploy(manifest(), {{"api", kStatusWorker}}), 0);
  std::string host = builtinHost("api");
  ASSERT_TRUE(eventually([&] { return call(host, "/").status == 200; }));

  httplib::Client c("127.0.0.1", service().appsPort());
  c.set_read_timeout(std::chrono::seconds(30));
  const httplib::Headers h = {{"Host", host}};
  // The worker's time limit is one second: an answer that waited for a body would be a 504.
  for (int round = 0; round < 2; ++round) {
    // The second round sends the same requests after the first has ended, so an answer without a
    // body that left the worker or its connection in a bad state would show there.
    auto notModified = c.Get("/304", h);
    // An httplib result is empty when the exchange itself failed, and reading it then is invalid.
    // That is why this is an ASSERT placed before the first use.
    ASSERT_TRUE(notModified);
    EXPECT_EQ(notModified->status, 304);
    EXPECT_EQ(notModified->get_header_value("etag"), "\"v1\"");
    auto noContent = c.Get("/204", h);
    ASSERT_TRUE(noContent);
    EXPECT_EQ(noContent->status, 204);
    // The worker does not look at the method and answers 'hello' here as well. The caller must get
    // the status and the x-kind header of that answer, but none of its body.
    auto head = c.Head("/", h);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("x-kind"), "text");
    EXPECT_EQ(head->body, "");
  }
  auto upgrade = c.Get("/", {{"Host", host}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  ASSERT_TRUE(upgrade);
  // A worker that does not accept a WebSocket answers it as any request.
  EXPECT_EQ(upgrade->status, 200);
  EXPECT_EQ(upgrade->body, "hello");
  // Nothing of that cost the worker its process.
  EXPECT_EQ(testutil::readFile(logFile()).find("ran past the time limit"), std::string::npos);
}

TEST_F(RuntimeTest, ErrorsAndTimeOutsStayInsideAndOutputIsKept) {
  createStack();
  setSecret("API_TOKEN", kSecretValue);
  ASSERT_GT(deploy(manifest(), {{"api", kApiWorker}}), 0);
  std::string host = builtinHost("api");
  ASSERT_TRUE(eventually([&] { return call(host, "/").status == 200; }));

  // A thrown error: 500 for the caller, message and stack only in the service log.
  auto boom = call(host, "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_THAT(boom.body, Not(HasSubstr("kaboom")));
  // The log is polled, as the line may be written a little after the caller has its 500. The
  // prefix in brackets is stack, environment and worker.
  EXPECT_TRUE(eventually([&] {
    return testutil::readFile(logFile()).find("[demo/production/api] Uncaught Error: kaboom") !=
           std::string::npos;
  }));

  // Past timeout_ms the answer is a 5xx, and the next request meets a fresh process.
  auto before = num(e2e::parseJson(call(host, "/").body).find("served"));
  // The worker adds to its counter before it looks at the path, so the earlier poll and /boom have
  // both counted. A value of at least 2 proves that this process had served before, which gives
  // the 1 expected after the time-out its meaning.
  EXPECT_GE(before, 2);
  // The worker would wait 60 s here against a limit of 1000 ms, so an answer can only come from
  // the limit.
  auto slow = call(host, "/slow");
  EXPECT_GE(slow.status, 500);
  EXPECT_LT(slow.status, 600);
  auto after = call(host, "/");
  ASSERT_EQ(after.status, 200) << after.body;
  // The counter lives in the module, so 1 means that the module was loaded anew and that this was
  // its first request.
  EXPECT_EQ(num(e2e::parseJson(after.body).find("served")), 1);

  // Output lines, paged with after/limit.
  for (int i = 1; i <= 3; ++i) call(host, "/log?n=" + std::to_string(i));
  std::string base = "/api/v1/stacks/demo/environments/production/workers/api/output";
  std::vector<std::string> texts;
  std::int64_t cursor = 0;
  // Each poll reads one page of at most two lines and moves the cursor on. The texts and the
  // cursor live outside the lambda and are not reset, so the pages add up over the polls. Clearing
  // one without the other would lose or repeat lines. Other output of the worker may sit between
  // the lines looked for.
  ASSERT_TRUE(eventually([&] {
    auto page = e2e::parseJson(api("GET", base + "?limit=2&after=" + std::to_string(cursor)).body);
    const support::Json* lines = page.find("lines");
    // Returning before the cursor changes makes the next poll ask for the same page again.
    if (!lines || !lines->isArray()) return false;
    // This has to be an EXPECT: a failed ASSERT returns without a value, which a lambda returning
    // bool does not allow.
    EXPECT_LE(lines->asArray().size(), 2u);
    for (const auto& l : lines->asArray()) texts.push_back(e2e::requiredText(l, {"text"}));
    const support::Json* next = page.find("next_after");
    cursor = num(next);
    return std::find(texts.begin(), texts.end(), "line 3") != texts.end();
  }));
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t); };
  EXPECT_LT(at("line 1"), at("line 2"));
  EXPECT_LT(at("line 2"), at("line 3"));
  // A limit of zero is refused, not taken as an empty page or as no limit.
  EXPECT_EQ(api("GET", base + "?limit=0").status, 422);
}

// The wait of 20 ms keeps requests under way for a while, so that some are likely to be open at
// the moment the code is switched.
constexpr const char* kVersioned = R"js(
export default {
  async fetch() {
    await new Promise((r) => setTimeout(r, 20));
    return new Response('VERSION');
  },
};
)js";

// Puts v in place of the seven characters of VERSION. It ends up inside a JavaScript string in
// single quotes, so v must hold no quote or backslash. Without the placeholder, find gives npos
// and replace throws.
std::string version(const std::string& v) {
  std::string code = kVersioned;
  return code.replace(code.find("VERSION"), 7, v);
}

TEST_F(RuntimeTest, UpdateRollbackAndDestroySwitchTraffic) {
  createStack();
  setSecret("API_TOKEN", kSecretValue);
  std::int64_t first = deploy(manifest(), {{"api", version("one")}});
  ASSERT_GT(first, 0);
  std::string host = builtinHost("api");
  ASSERT_TRUE(eventually([&] { return call(host, "/").body == "one"; }));

  // Callers keep calling while the code changes: every answer is one version or the other.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, answers{0};
  // A plain string is enough here: the load thread alone writes it, and the test reads it after
  // join.
  std::string lastFailure;
  // Between this line and join the test uses EXPECT and no ASSERT. An ASSERT would leave the
  // function with the thread still joinable, and its destructor would then end the whole test
  // program. The bound of 2000 calls also ends the loop if the flag is never set.
  std::thread load([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      auto a = call(host, "/");
      ++answers;
      if (a.status != 200 || (a.body != "one" && a.body != "two")) {
        ++failures;
        lastFailure = std::to_string(a.status) + " " + a.body;
      }
    }
  });
  std::int64_t second = deploy(manifest(), {{"api", version("two")}});
  EXPECT_GT(second, 0);
  EXPECT_TRUE(eventually([&] { return call(host, "/").body == "two"; }));
  // Keeps the load going after the first "two", so that requests just after the switch are counted
  // as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  load.join();
  EXPECT_EQ(failures.load(), 0) << lastFailure;
  // Without this, zero failures out of zero calls would pass.
  EXPECT_GT(answers.load(), 0);

  // Rollback to the first deployment brings its code back.
  EXPECT_GT(rollback(first), 0);
  // The rollback names the first deployment by its id, and nothing is uploaded again, so the code
  // served here must come from what vmr-local kept.
  EXPECT_TRUE(eventually([&] { return call(host, "/").body == "one"; }));

  // Destroy stops the worker and removes its folder.
  auto destroyed = api("POST", "/api/v1/stacks/demo/destroy",
                       R"({"environment": "production", "confirm": "demo-production"})");
  // The confirm text in the request is the stack and the environment joined by a hyphen.
  ASSERT_EQ(destroyed.status, 200) << destroyed.body;
  EXPECT_TRUE(eventually([&] { return call(host, "/").status == 404; }));
  EXPECT_TRUE(eventually([&] {
    // This form of is_empty throws if the folder does not exist, so the workers folder itself has
    // to remain and only its contents go.
    return std::filesystem::is_empty(dataDir() / "runtime" / "workers");
  }));
}


// The path picks the step. In kv, 'user%' shows that prefixes are matched literally: it is outside
// 'user:' but inside 'user'. Three keys match 'user:', so pages of two give two keys and then one.
// An expiration of 1 is long past, so 'gone' reads as null. In db, the bound text holds a quote
// and SQL that must come back as plain text. The last loop tries a write through run, exec and all
// on the binding RO, and reports either the error or 'allowed'.
constexpr const char* kStoreWorker = R"js(
export default {
  async fetch(request, env) {
    const step = new URL(request.url).pathname.slice(1);
    const out = {};
    if (step === 'kv') {
      for (const k of ['user:1', 'user:2', 'user:3', 'user%', 'other']) await env.CACHE.put(k, 'v-' + k);
      await env.CACHE.put('brief', 'x', { expirationTtl: 3600 });
      await env.CACHE.put('gone', 'x', { expiration: 1 });
      out.get = await env.CACHE.get('user:1');
      out.missing = await env.CACHE.get('nope');
      out.expired = await env.CACHE.get('gone');
      const p1 = await env.CACHE.list({ prefix: 'user:', limit: 2 });
      const p2 = await env.CACHE.list({ prefix: 'user:', limit: 2, cursor: p1.cursor });
      out.pages = [p1.keys.map((k) => k.name), p1.list_complete, p2.keys.map((k) => k.name), p2.list_complete];
      out.brief = (await env.CACHE.list({ prefix: 'brief' })).keys[0].expiration > 0;
      await env.CACHE.delete('user:2');
      out.afterDelete = (await env.CACHE.list({ prefix: 'user' })).keys.map((k) => k.name);
    } else if (step === 'db') {
      await env.DB.exec('CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT)');
      const run = await env.DB.prepare('INSERT INTO notes (body) VALUES (?1)').bind("it's; DROP TABLE notes").run();
      out.changes = run.meta.changes;
      out.first = await env.DB.prepare('SELECT body FROM notes WHERE id = ?').bind(run.meta.last_row_id).first('body');
      out.count = (await env.RO.prepare('SELECT count(*) AS n FROM notes').first()).n;
      out.all = (await env.RO.prepare('SELECT id FROM notes ORDER BY id').all()).results.length;
      for (const [name, attempt] of [
        ['roRun', () => env.RO.prepare('DELETE FROM notes').run()],
        ['roExec', () => env.RO.exec('DROP TABLE notes')],
        ['roAll', () => env.RO.prepare('INSERT INTO notes (body) VALUES (1) RETURNING id').all()],
      ]) {
        try { await attempt(); out[name] = 'allowed'; } catch (e) { out[name] = e.message; }
      }
    }
    return Response.json(out);
  },
};
)js";

TEST_F(RuntimeTest, KvAndDatabaseBindingsKeepTheirDataUntilDestroyed) {
  createStack();
  // DB and RO are the same database. RO states no scope, and the test expects that to mean reading
  // only.
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {
      "cache": {"kind": "kv"}, "notes": {"kind": "database"},
      "app": {"kind": "worker", "main": "app.js", "bindings": {
        "CACHE": {"kv": "cache"}, "DB": {"database": "notes", "scope": "write"},
        "RO": {"database": "notes"}}}}})",
                   {{"app", kStoreWorker}}),
            0);
  std::string host = builtinHost("app");
  e2e::Answer kv;
  // Polling this step is harmless, since a repeat writes the same keys again and gives the same
  // answer.
  ASSERT_TRUE(eventually([&] { return (kv = call(host, "/kv")).status == 200; })) << kv.body;
  // Keys sorted by the encoder, so the worker's member order does not matter.
  EXPECT_EQ(*support::encode(e2e::parseJson(kv.body)),
            R"({"afterDelete":["user%","user:1","user:3"],"brief":true,"expired":null,"get":"v-user:1",)"
            R"("missing":null,"pages":[["user:1","user:2"],false,["user:3"],true]})");

  // Called once and not polled, because each call inserts a row and the counts below depend on
  // that. The /kv poll has already shown that the worker is up.
  auto db = call(host, "/db");
  ASSERT_EQ(db.status, 200) << db.body;
  auto v = e2e::parseJson(db.body);
  EXPECT_EQ(num(v.find("changes")), 1);
  EXPECT_EQ(e2e::requiredText(v, {"first"}), "it's; DROP TABLE notes");
  EXPECT_EQ(num(v.find("count")), 1);
  EXPECT_EQ(num(v.find("all")), 1);
  for (const char* refused : {"roRun", "roExec", "roAll"})
    EXPECT_THAT(e2e::requiredText(v, {refused}), HasSubstr("read-only")) << refused;
  // Data outlives the process: a second call sees the first row.
  auto again = e2e::parseJson(call(host, "/db").body);
  EXPECT_EQ(num(again.find("count")), 2);

  auto destroyed = api("POST", "/api/v1/stacks/demo/destroy",
                       R"({"environment": "production", "confirm": "demo-production"})");
  ASSERT_EQ(destroyed.status, 200) << destroyed.body;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    // With an error code, is_empty answers false for a folder that cannot be read, so the poll
    // goes on instead of throwing.
    return std::filesystem::is_empty(dataDir() / "runtime" / "data", ec);
  }));
}


// Each run logs "tick", then the type, the time in UTC and the greeting. The work handed to
// waitUntil logs "after" with the type and time some 5 ms later, when the handler has already
// returned. The test splits these lines at spaces, so the order of the words matters.
constexpr const char* kTimedWorker = R"js(
export default {
  async scheduled(event, env, ctx) {
    const at = new Date(event.scheduledTime).toISOString();
    ctx.waitUntil(new Promise((r) => setTimeout(r, 5)).then(() => console.log(`after ${event.type} ${at}`)));
    console.log(`tick ${event.type} ${at} ${env.GREETING}`);
  },
};
)js";

// /send queues message 0 with the fail flag and then messages 1 to 4 as one batch. The consumer
// sends message 0 back on its first attempt without storing anything, and stores it on the second.
// The value under each got: key is the number of attempts, so "2" is expected for message 0 and
// "1" for the others. Any other path lists what has been stored so far.
constexpr const char* kQueueWorker = R"js(
export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    if (url.pathname === '/send') {
      await env.JOBS.send({ n: 0, fail: true });
      await env.JOBS.sendBatch([1, 2, 3, 4].map((n) => ({ body: { n } })));
      return new Response('sent');
    }
    const seen = await env.SEEN.list({ prefix: 'got:' });
    const out = {};
    for (const k of seen.keys) out[k.name] = await env.SEEN.get(k.name);
    return Response.json(out);
  },
  async queue(batch, env) {
    console.log(`batch ${batch.queue} ${batch.messages.length}`);
    for (const m of batch.messages) {
      if (m.body.fail && m.attempts < 2) { m.retry(); continue; }
      await env.SEEN.put(`got:${m.body.n}`, String(m.attempts));
      m.ack();
    }
  },
};
)js";

TEST_F(RuntimeTest, QueueMessagesReachTheConsumerInBatchesAndRetriesComeBack) {
  createStack();
  // The mode "both" makes this one worker sender and consumer: it sends through env.JOBS, the
  // alias, and receives in queue().
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {"jobs": {"kind": "queue"}, "seen": {"kind": "kv"},
      "work": {"kind": "worker", "main": "work.js", "bindings": {"SEEN": {"kv": "seen"}},
        "triggers": [{"queue": "jobs", "alias": "JOBS", "mode": "both", "batch_size": 2,
                      "max_wait_seconds": 1}]}}})",
                   {{"work", kQueueWorker}}),
            0);
  std::string host = builtinHost("work");
  e2e::Answer sent;
  ASSERT_TRUE(eventually([&] { return (sent = call(host, "/send")).status == 200; })) << sent.body;
  e2e::Answer seen;
  // Message 0 is stored only when it comes back, so five keys mean that the retry has been
  // delivered too.
  ASSERT_TRUE(eventually([&] {
    seen = call(host, "/seen");
    return e2e::parseJson(seen.body).isObject() && e2e::parseJson(seen.body).asObject().size() == 5;
  })) << seen.body;
  // Each message once; the one retried was delivered a second time.
  EXPECT_EQ(*support::encode(e2e::parseJson(seen.body)),
            R"({"got:0":"2","got:1":"1","got:2":"1","got:3":"1","got:4":"1"})");
  std::istringstream log(testutil::readFile(logFile()));
  int batches = 0;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("[demo/production/work] batch jobs ")) continue;
    ++batches;
    // The size is the last word of the line, so "batch jobs 2" gives 2.
    int size = std::stoi(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(size, 1);
    EXPECT_LE(size, 2) << line;
  }
  // Five messages and one repeat make six deliveries, and at two a batch that takes at least three
  // batches.
  EXPECT_GE(batches, 3);
}

// One request takes an object through its life: created, overwritten, renamed, deleted and
// restored. At the end uploads/b.txt holds 'two', three bytes, and the old name reads as null. The
// write to other/ is there to show that it raises no event.
constexpr const char* kBucketWorker = R"js(
export default {
  async fetch(request, env) {
    const b = env.FILES;
    await b.put('uploads/a.txt', 'one');
    await b.put('uploads/a.txt', 'two');
    await b.put('other/skip.txt', 'not under the prefix');
    await b.rename('uploads/a.txt', 'uploads/b.txt');
    await b.delete('uploads/b.txt');
    await b.restore('uploads/b.txt');
    const got = await b.get('uploads/b.txt');
    const head = await b.head('uploads/b.txt');
    const list = await b.list({ prefix: 'uploads/' });
    return Response.json({ value: got.value, size: head.size, missing: await b.get('uploads/a.txt'),
      keys: list.objects.map((o) => o.key) });
  },
  async bucket(event, env) {
    console.log(`event ${event.type} ${event.key}${event.old_key ? ' from ' + event.old_key : ''}`);
  },
};
)js";

TEST_F(RuntimeTest, BucketWritesRaiseTheEventsTheTriggerAsksFor) {
  createStack();
  // The trigger's prefix starts with a slash while the worker's keys do not, and the two must
  // still match.
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {"files": {"kind": "bucket", "versioning": true},
      "store": {"kind": "worker", "main": "store.js", "bindings": {"FILES": {"bucket": "files"}},
        "triggers": [{"event": {"bucket": "files", "prefix": "/uploads/"}}]}}})",
                   {{"store", kBucketWorker}}),
            0);
  e2e::Answer a;
  // The polling stops at the first success. That matters, because a second full run would log its
  // events again and upset the exact comparison below.
  ASSERT_TRUE(eventually([&] { return (a = call(builtinHost("store"), "/")).status == 200; })) << a.body;
  EXPECT_EQ(*support::encode(e2e::parseJson(a.body)),
            R"({"keys":["uploads/b.txt"],"missing":null,"size":3,"value":"two"})");
  const std::vector<std::string> want = {"event created uploads/a.txt", "event updated uploads/a.txt",
                                         "event renamed uploads/b.txt from uploads/a.txt",
                                         "event deleted uploads/b.txt", "event restored uploads/b.txt"};
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    // Each poll reads the log from its start, so what the last one found must go first.
    got.clear();
    std::istringstream log(testutil::readFile(logFile()));
    // The prefix ends in "event ", and stepping back those six characters keeps the word in the
    // collected text, as the expected lines have it.
    const std::string prefix = "[demo/production/store] event ";
    for (std::string line; std::getline(log, line);)
      if (line.starts_with(prefix)) got.push_back(line.substr(prefix.size() - 6));
    // At least, not exactly: a surplus event then ends the poll and shows up in the comparison.
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);  // in order, and nothing for the key outside the prefix
}

// The arrays stay reachable through keep, so the garbage collector cannot free them. At 8 bytes a
// number each round adds about 8 MB, which uses up a limit of 64 MB after some eight rounds. The
// loop has no end of its own.
constexpr const char* kHungryWorker = R"js(
export default {
  async fetch(request) {
    if (new URL(request.url).pathname === '/hog') {
      const keep = [];
      for (;;) keep.push(new Array(1e6).fill(Math.random()));
    }
    return new Response('fine');
  },
};
)js";

TEST_F(RuntimeTest, WorkerPastItsMemoryLimitFailsAloneAndTheNextRequestIsServed) {
  createStack();
  // The time limit is set high so that memory runs out first and the answer can be told from a
  // time-out.
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {"hog": {"kind": "worker", "main": "hog.js", "memory_mb": 64, "timeout_ms": 30000}}})",
                   {{"hog", kHungryWorker}}),
            0);
  std::string host = builtinHost("hog");
  ASSERT_TRUE(eventually([&] { return call(host, "/").body == "fine"; }));
  // Well inside its 30 s time limit the process ends, and the caller hears so at once.
  auto hog = call(host, "/hog");
  EXPECT_EQ(hog.status, 502) << hog.body;
  EXPECT_EQ(hog.body, "The worker stopped before it answered; see its output.\n");
  // A single call without polling: the request right after the failure has to be served, not
  // merely some later one.
  auto next = call(host, "/");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

// The clock runs 60000 times faster: a virtual day passes in 1.44 s.
class TriggerTest : public e2e::RuntimeService {
 protected:
  void SetUp() override {
    // The arguments have to be set before the base class's SetUp runs. At this scale one real
    // millisecond is one virtual minute.
    service().setExtraArgs({"--clock-scale", "60000"});
    RuntimeService::SetUp();
  }
};

TEST_F(TriggerTest, ScheduleInItsTimeZoneAndIntervalFireOnTheFastClock) {
  createStack();
  // The worker has no routes, so triggers alone can run it. In real time the daily schedule comes
  // every 1.44 s and the interval of 720 minutes every 0.72 s.
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo",
    "environments": {"production": {"variables": {"GREETING": "hi"}}},
    "resources": {"timer": {"kind": "worker", "main": "timer.js", "routes": [],
      "env": {"GREETING": {"variable": "GREETING"}},
      "triggers": [{"schedule": "0 0 * * *", "timezone": "Asia/Kolkata"},
                   {"interval_minutes": 720}]}}})",
                   {{"timer", kTimedWorker}}),
            0);
  // An entry is the time and the greeting, as in "2030-01-01T18:30:00.000Z hi". The two characters
  // at position 11 are the hour. Runs twelve hours apart differ there, say 06 and 18, while a run
  // fired twice would show the same hour.
  std::vector<std::string> schedule, interval, after;
  ASSERT_TRUE(eventually([&] {
    schedule.clear(), interval.clear(), after.clear();
    std::istringstream log(testutil::readFile(logFile()));
    for (std::string line; std::getline(log, line);) {
      // Words that a line lacks stay empty, so blank or foreign lines fail the check of the first
      // word and are skipped.
      std::istringstream words(line);
      std::string who, what, type, at, greeting;
      words >> who >> what >> type >> at >> greeting;
      if (who != "[demo/production/timer]") continue;
      if (what == "tick") (type == "schedule" ? schedule : interval).push_back(at + " " + greeting);
      if (what == "after") after.push_back(at);
    }
    // Three interval runs give two neighbouring pairs to compare.
    return schedule.size() >= 2 && interval.size() >= 3;
  }, 30)) << testutil::readFile(logFile());
  // Midnight in Kolkata is 18:30 UTC, whatever the machine's own zone.
  for (const auto& s : schedule) EXPECT_THAT(s, testing::EndsWith("T18:30:00.000Z hi"));
  // Intervals are twelve virtual hours apart.
  for (std::size_t i = 1; i < interval.size(); ++i)
    EXPECT_NE(interval[i].substr(11, 2), interval[i - 1].substr(11, 2)) << interval[i];
  EXPECT_FALSE(after.empty()) << "waitUntil work did not run";
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
