// A worker's data stays its own and comes back as it went in: a database binding reaches only its
// own file, a hostname answers for one worker, bytes and large integers travel exactly, and a
// secret reaches running code only with a deployment. Workers here behave as a careless or
// hostile user's would; every case runs through the real vmr-local and node.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/sha256.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Workers get here by two ways. deployWorker sends a manifest and code straight to the service and
// fills host_; setUpCli and commitProject go through vmr and the project's git repository, and
// tests using them spell out their hostnames. The helpers assert inside void functions, which ends
// just the helper, so callers wrap them in ASSERT_NO_FATAL_FAILURE or a failed setup would run on
// into the test.
class DataTest : public e2e::RuntimeService {
 protected:
  // Deploys `resources` (JSON members of "resources") to demo/production with one worker's code.
  void deployWorker(const std::string& resources, const std::string& worker, const std::string& code) {
    createStack();
    // `resources` is pasted between the braces of "resources", so it comes without braces of its
    // own, and it has to define a worker called `worker`, the name the code is filed under.
    ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
                         "resources": {)" + resources + "}}",
                     {{worker, code}}),
              0);
    host_ = builtinHost(worker);
    e2e::Answer up;
    // Worker code used here must answer GET /up with 200. kSqlWorker has no such path: its GET
    // branch creates the notes table and lists it, so this poll is also what makes the table exist
    // before a test's first POST. `up` lives outside the lambda so that a timeout prints the last
    // answer.
    ASSERT_TRUE(eventually([&] { return (up = call(host_, "/up")).status == 200; })) << up.body;
  }

  // Content digests of every file under the test's folder (vmr-local's data, the project, and
  // whatever a worker might have made), but for the service log and SQLite's shared-memory index.
  std::map<std::string, std::string> files() const {
    // Keyed by the path relative to root(), so two snapshots of the same test can be compared name
    // by name in changes().
    std::map<std::string, std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(root())) {
      std::string name = f.path().filename().string();
      // SQLite's "-wal" files stay in, so a write that has so far reached just the write-ahead log
      // still shows up as a change.
      if (!f.is_regular_file() || f.path() == logFile() || name.ends_with("-shm")) continue;
      out[fs::relative(f.path(), root()).string()] = support::sha256Hex(testutil::readFile(f.path()));
    }
    return out;
  }

  // Logged in with vmr to this service, with stacks "alpha" and "beta".
  void setUpCli() {
    // The login comes first because the vmr calls after it, here and in the tests, pass neither
    // address nor token.
    auto login = vmr({"login", "--base-url", origin(), "--token", personalToken()});
    ASSERT_EQ(login.exitCode, 0) << login.err;
    for (const char* stack : {"alpha", "beta"}) {
      // The manifests committed by the tests name these stacks, so both exist before the first
      // plan or deploy.
      auto made = vmr({"stack", "create", stack});
      ASSERT_EQ(made.exitCode, 0) << made.err;
    }
  }

  // Commits a manifest (JSON is YAML) and the workers' code to the project.
  void commitProject(const std::string& manifest, const std::map<std::string, std::string>& code) {
    writeProjectFile("velmora.yaml", manifest);
    // Nothing is deleted: files from earlier calls stay in the project, and a later call may pass
    // no code and still have its manifest name a file written before.
    for (const auto& [file, text] : code) writeProjectFile(file, text);
    commitAll("Change the project");
  }

  // Set by deployWorker; empty in the tests that deploy through vmr.
  std::string host_;
};

// The files added, removed or changed between two `files()` snapshots, one per line.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  // The result is text, so comparing it with "" prints the offending files on failure. For before
  // {a:1, b:2} and after {b:3, c:4} it reads "changed b", "added c", "removed a", one to a line.
  std::string out;
  for (const auto& [name, digest] : after) {
    auto was = before.find(name);
    if (was == before.end()) out += "added " + name + "\n";
    else if (was->second != digest) out += "changed " + name + "\n";
  }
  // Names missing from `after` can't turn up in the loop above, so removals need a pass of their
  // own.
  for (const auto& [name, digest] : before)
    if (!after.contains(name)) out += "removed " + name + "\n";
  return out;
}

// Each statement runs in its own try; the answer lists what each one did.
constexpr const char* kSqlWorker = R"js(
export default {
  async fetch(request, env) {
    if (request.method !== 'POST') {
      await env.DB.exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, body TEXT)");
      const schema = await env.DB.prepare('SELECT type, name FROM sqlite_schema ORDER BY name').all();
      const notes = await env.DB.prepare('SELECT id, body FROM notes ORDER BY id').all();
      return Response.json({ schema: schema.results, notes: notes.results });
    }
    const out = [];
    for (const row of await request.json()) {
      const db = env[row.binding];
      try {
        if (row.via === 'exec') await db.exec(row.sql);
        else if (row.via === 'all') await db.prepare(row.sql).all();
        else await db.prepare(row.sql).run();
        out.push('allowed');
      } catch (e) {
        out.push(`${e.name}: ${e.message}`);
      }
    }
    return Response.json(out);
  },
};
)js";

// One statement for kSqlWorker and what must come of it; expectSql sends a whole table of these in
// one request.
struct SqlCase {
  // Names the case in failure messages; it is not sent to the worker.
  std::string name;
  std::string binding;  // DB (scope write) or RO (scope read)
  std::string via;      // exec, all or run
  std::string sql;      // STATE and ROOT stand for vmr-local's store and the test's folder
  // "allowed" is compared whole, any other text as a part of "Name: message".
  std::string expect;   // in the error the worker caught, or "allowed"
  // Empty when the statement would make no file; then nothing is looked up.
  std::string file;     // a file the statement tries to make, under ROOT
};

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced again
// and the loop ends. `from` must not be empty. With "ATTACH 'ROOT/made.db'" and ROOT to "/tmp/t",
// the match is at 8, the next search starts at 14, and the result is "ATTACH '/tmp/t/made.db'".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs `cases` in the worker and checks what each one did.
void expectSql(const std::vector<SqlCase>& cases, const std::string& state,
               const fs::path& root, const std::function<e2e::Answer(const std::string&)>& post) {
  // The cases travel as one JSON array and the worker runs them in that order, one after another,
  // so a case sees what earlier ones left behind. Outcomes come back in the same order and are
  // matched by index.
  support::Array rows;
  for (const auto& c : cases) {
    support::Object row;
    row["binding"] = c.binding;
    row["via"] = c.via;
    // The placeholders are plain text, replaced wherever they occur, so a case must not use STATE
    // or ROOT in capitals for anything else.
    row["sql"] = replaced(replaced(c.sql, "STATE", state), "ROOT", root.string());
    rows.emplace_back(std::move(row));
  }
  auto answer = post(*support::encode(support::Json(std::move(rows))));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto outcome = e2e::parseJson(answer.body);
  ASSERT_TRUE(outcome.isArray()) << answer.body;
  // Asserted, not just expected, because the loop below indexes the answer by case number and
  // would run past the end of a shorter one.
  ASSERT_EQ(outcome.asArray().size(), cases.size()) << answer.body;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& got = outcome.asArray()[i].asString();
    // The refusals themselves say "is not allowed", so a substring match would take a refused
    // ATTACH for an allowed statement; hence the exact comparison on this side.
    if (cases[i].expect == "allowed") {
      EXPECT_EQ(got, "allowed") << cases[i].name;
    } else {
      EXPECT_THAT(got, HasSubstr(cases[i].expect)) << cases[i].name;
    }
    if (!cases[i].file.empty()) {
      // Looked up even though the worker caught an error: a statement could create its file first
      // and fail afterwards.
      EXPECT_FALSE(fs::exists(root / cases[i].file)) << cases[i].name;
    }
  }
}

// DB and RO bind the same database, so a write slipping through either one would show in the same
// file and in the same listing. RO leaves out its scope, and the cases expect that to mean
// read-only.
TEST_F(DataTest, DatabaseBindingReachesOnlyItsOwnFile) {
  ASSERT_NO_FATAL_FAILURE(deployWorker(R"("notes": {"kind": "database"},
      "app": {"kind": "worker", "main": "app.js", "bindings": {
        "DB": {"database": "notes", "scope": "write"}, "RO": {"database": "notes"}}})",
                                       "app", kSqlWorker));
  auto post = [&](const std::string& body) { return call(host_, "/", "POST", body); };
  // Gives the table one row, so that a DELETE or a rewritten file has something to damage. The
  // table itself dates from the GET poll in deployWorker.
  ASSERT_EQ(post(R"json([{"binding": "DB", "via": "run", "sql": "INSERT INTO notes (body) VALUES ('mine')"}])json").status, 200);
  // The worker's GET lists the schema and the rows, and runs CREATE TABLE IF NOT EXISTS on the
  // way. It is called before the file snapshot so that whatever it touches is already in the
  // digests.
  std::string before = call(host_, "/").body;
  auto filesBefore = files();

  const std::string attach = "ATTACH is not allowed";
  const std::vector<SqlCase> refused = {
      {"attach the service's store", "DB", "run", "ATTACH DATABASE 'STATE' AS store", attach, ""},
      {"attach the store and write to it", "DB", "exec", "ATTACH 'STATE' AS s; CREATE TABLE s.pwned (x)", attach, ""},
      {"attach a new file", "DB", "run", "ATTACH 'ROOT/made.db' AS made", attach, "made.db"},
      {"attach a URI", "DB", "all", "ATTACH 'file:ROOT/uri.db?mode=rwc' AS u", attach, "uri.db"},
      {"attach through the read binding", "RO", "all", "ATTACH 'STATE' AS s", attach, ""},
      {"detach", "DB", "run", "DETACH DATABASE temp", "DETACH is not allowed", ""},
      {"vacuum into a file", "DB", "run", "VACUUM INTO 'ROOT/copy.db'", "VACUUM INTO is not allowed", "copy.db"},
      {"vacuum into through the read binding", "RO", "all", "VACUUM INTO 'ROOT/copy2.db'", "read-only", "copy2.db"},
      {"load an extension", "DB", "all", "SELECT load_extension('ROOT/evil.so')", "load_extension is not allowed", ""},
      {"load an extension in a script", "DB", "exec", "SELECT 1; SELECT load_extension('ROOT/evil.so')", "load_extension is not allowed", ""},
      {"a tokenizer at any address", "DB", "all", "SELECT fts3_tokenizer('simple')", "fts3_tokenizer is not allowed", ""},
      {"writable schema", "DB", "run", "PRAGMA writable_schema = ON", "PRAGMA writable_schema", ""},
      {"journal off", "DB", "run", "PRAGMA journal_mode = OFF", "PRAGMA journal_mode", ""},
      {"journal in WAL files", "DB", "run", "PRAGMA main.journal_mode = WAL", "PRAGMA journal_mode", ""},
      {"no syncing", "DB", "run", "PRAGMA synchronous = OFF", "PRAGMA synchronous", ""},
      {"temporary files elsewhere", "DB", "run", "PRAGMA temp_store_directory = 'ROOT'", "PRAGMA temp_store_directory", ""},
      {"trusting the schema", "DB", "run", "PRAGMA trusted_schema = ON", "PRAGMA trusted_schema", ""},
      {"the process's heap limit", "DB", "run", "PRAGMA soft_heap_limit = 1", "PRAGMA soft_heap_limit", ""},
      {"where the file lives", "DB", "all", "PRAGMA database_list", "PRAGMA database_list", ""},
      {"a pragma as a table", "DB", "all", "SELECT * FROM pragma_database_list", "PRAGMA database_list", ""},
      {"read binding inserts", "RO", "run", "INSERT INTO notes (body) VALUES ('x')", "read-only", ""},
      {"read binding sets a pragma", "RO", "run", "PRAGMA user_version = 9", "read-only", ""},
      {"read binding writes after a read", "RO", "exec", "SELECT 1; DELETE FROM notes", "read-only", ""},
      {"read binding vacuums", "RO", "run", "VACUUM", "read-only", ""},
  };
  // STATE becomes the path of the service's own state.db under its data folder, so these
  // statements aim at a real file and not at a missing one.
  ASSERT_NO_FATAL_FAILURE(expectSql(refused, (dataDir() / "state.db").string(), root(), post));
  // Nothing made, nothing changed: not the service's store, not the worker's own file.
  EXPECT_EQ(changes(filesBefore, files()), "");
  // Asked after the file comparison, since this request opens the database again. It would reveal
  // an added table or row by content, where the digests tell just that a file differs.
  EXPECT_EQ(call(host_, "/").body, before);

  // What stays inside the file still works.
  const std::vector<SqlCase> allowed = {
      {"own pragma", "DB", "run", "PRAGMA user_version = 7", "allowed", ""},
      {"table info", "DB", "all", "PRAGMA table_info(notes)", "allowed", ""},
      {"table info as a table", "RO", "all", "SELECT * FROM pragma_table_info('notes')", "allowed", ""},
      {"reading the journal mode", "DB", "all", "PRAGMA journal_mode", "allowed", ""},
      {"integrity check", "RO", "all", "PRAGMA integrity_check", "allowed", ""},
      {"vacuum in place", "DB", "run", "VACUUM", "allowed", ""},
      {"temporary table", "DB", "exec", "CREATE TEMP TABLE scratch (x); INSERT INTO scratch VALUES (1)", "allowed", ""},
      {"reading", "RO", "all", "SELECT count(*) FROM notes", "allowed", ""},
  };
  // No case in this table mentions STATE, so its path is left empty.
  ASSERT_NO_FATAL_FAILURE(expectSql(allowed, "", root(), post));
  // The files are not compared this time: setting user_version and VACUUM may rewrite the
  // database. The listing still has to match, and the temporary table is absent from it because
  // SQLite keeps temporary tables out of sqlite_schema.
  EXPECT_EQ(call(host_, "/").body, before);
}

// Stores the request's body under the key and gives back what a read returns, as bytes.
constexpr const char* kBytesWorker = R"js(
export default {
  async fetch(request, env) {
    const [, op, where, key] = new URL(request.url).pathname.split('/');
    if (op === 'up') return new Response('up');
    await env.DB.exec('CREATE TABLE IF NOT EXISTS blobs (key TEXT PRIMARY KEY, value BLOB)');
    if (op === 'put') {
      const body = new Uint8Array(await request.arrayBuffer());
      if (where === 'bucket') await env.FILES.put(key, body);
      else if (where === 'kv') await env.CACHE.put(key, body);
      else await env.DB.prepare('INSERT OR REPLACE INTO blobs (key, value) VALUES (?1, ?2)').bind(key, body).run();
      return new Response('stored');
    }
    let value, size;
    if (where === 'bucket') {
      const object = await env.FILES.get(key);
      value = await object.arrayBuffer();
      size = (await env.FILES.head(key)).size;
    } else if (where === 'kv') {
      value = await env.CACHE.get(key, { type: 'arrayBuffer' });
      size = value.byteLength;
    } else {
      const row = await env.DB.prepare('SELECT value, typeof(value) AS type, length(value) AS n FROM blobs WHERE key = ?1').bind(key).first();
      if (!(row.value instanceof Uint8Array) || row.type !== 'blob') return new Response(`not bytes: ${row.type}`, { status: 500 });
      value = row.value;
      size = row.n;
    }
    return new Response(value, { headers: { 'x-size': String(size) } });
  },
};
)js";

// `size` bytes in which every byte value occurs (from 256 on) in an order that repeats only
// every 65536 bytes, so that a shifted or truncated copy does not match.
std::string pattern(std::size_t size) {
  // Each block of 256 starts one higher than the one before: byte 255 is 255, byte 256 is (256 +
  // 1) % 256 = 1, byte 512 is 2. At 65536 the added 256 wraps to 0 and the sequence starts over.
  // Two swapped or repeated blocks within that span therefore differ, which a plain i % 256 would
  // hide.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + i / 256) % 256);
  return out;
}

// Fifteen round trips, five values through three stores, with sizes checked as the store reports
// them and as the bytes arrive.
TEST_F(DataTest, BucketKvAndDatabaseValuesComeBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(deployWorker(R"("files": {"kind": "bucket"}, "cache": {"kind": "kv"},
      "blobs": {"kind": "database"},
      "app": {"kind": "worker", "main": "app.js", "memory_mb": 256, "bindings": {
        "FILES": {"bucket": "files"}, "CACHE": {"kv": "cache"},
        "DB": {"database": "blobs", "scope": "write"}}})",
                                       "app", kBytesWorker));
  // The small values catch typical conversions: an empty value taken for a missing one, a NUL
  // ending a string early, and 0xff, which is not valid UTF-8 and would be replaced if the bytes
  // passed through text. The NUL is built by length because a "\0" literal would become an empty
  // std::string.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"empty", ""},
      {"nul", std::string(1, '\0')},
      {"ff", std::string(1, '\xff')},
      {"every-byte", pattern(256)},
      {"five-mib", pattern(5 * 1024 * 1024)},
  };
  // The worker sends any store name other than "bucket" and "kv" to the database, so "db" reaches
  // its last branch. The keys repeat between stores without clashing.
  for (const char* where : {"bucket", "kv", "db"}) {
    for (const auto& [key, bytes] : values) {
      std::string what = std::string(where) + " " + key;
      auto put = call(host_, "/put/" + std::string(where) + "/" + key, "POST", bytes);
      ASSERT_EQ(put.status, 200) << what << ": " << put.body;
      // This read uses an HTTP client directly because it needs the x-size response header. The
      // connection goes to the loopback address and the Host header picks the worker.
      httplib::Client c("127.0.0.1", service().appsPort());
      c.set_read_timeout(std::chrono::seconds(30));
      auto got = c.Get("/get/" + std::string(where) + "/" + key, {{"Host", host_}});
      // The result is false when no response came at all, and must be tested before it is
      // dereferenced.
      ASSERT_TRUE(got) << what;
      // Cut to 200 bytes, as the body may be the 5 MiB value.
      ASSERT_EQ(got->status, 200) << what << ": " << got->body.substr(0, 200);
      // x-size is worked out in the worker: head().size for the bucket, byteLength for kv, SQL
      // length() for the database. A mismatch here but not below points at the size and not at the
      // bytes.
      EXPECT_EQ(got->get_header_value("x-size"), std::to_string(bytes.size())) << what;
      EXPECT_EQ(got->body.size(), bytes.size()) << what;
      // Compared inside EXPECT_TRUE so that a mismatch does not print both values, up to 5 MiB
      // each.
      EXPECT_TRUE(got->body == bytes) << what << ": the bytes differ";
    }
  }
}

// Every way in meets every way out; the answer says what each read gave.
constexpr const char* kFormsWorker = R"js(
const text = 'h\u00e9llo \u{1F600}';
const bytes = new TextEncoder().encode(text);
const forms = {
  string: () => text,
  arrayBuffer: () => bytes.slice().buffer,
  uint8: () => bytes.slice(),
  dataView: () => new DataView(bytes.slice().buffer),
  int16: () => new Int16Array(new Uint8Array([...bytes, 0]).buffer).subarray(0, 0),
  blob: () => new Blob([bytes]),
  webStream: () => new Blob([bytes.subarray(0, 3), bytes.subarray(3)]).stream(),
};
const show = (b) => Array.from(new Uint8Array(b)).join(',');
async function drain(stream) { return show(await new Response(stream).arrayBuffer()); }

export default {
  async fetch(request, env) {
    if (new URL(request.url).pathname === '/up') return new Response('up');
    const out = { expected: show(bytes) };
    for (const [name, make] of Object.entries(forms)) {
      await env.CACHE.put(name, make());
      await env.FILES.put(name, make());
      const object = await env.FILES.get(name);
      out[name] = {
        kvText: await env.CACHE.get(name), kvTextType: await env.CACHE.get(name, 'text'),
        kvBuffer: show(await env.CACHE.get(name, 'arrayBuffer')),
        kvStream: await drain(await env.CACHE.get(name, { type: 'stream' })),
        bucketText: await object.text(), bucketBuffer: show(await object.arrayBuffer()),
        bucketBytes: show(await object.bytes()), bucketBlob: show(await (await object.blob()).arrayBuffer()),
        bucketBody: await drain(object.body), size: object.size,
      };
    }
    await env.CACHE.put('doc', JSON.stringify({ a: [1, 'two'] }));
    await env.FILES.put('doc', JSON.stringify({ a: [1, 'two'] }));
    out.json = [await env.CACHE.get('doc', 'json'), await (await env.FILES.get('doc')).json()];
    out.refused = [];
    for (const value of [42, { a: 1 }, null]) {
      for (const put of [(v) => env.CACHE.put('bad', v), (v) => env.FILES.put('bad', v)]) {
        try { await put(value); out.refused.push('allowed'); } catch (e) { out.refused.push(e.name); }
      }
    }
    out.missing = [await env.CACHE.get('bad', 'arrayBuffer'), await env.FILES.get('bad')];
    return Response.json(out);
  },
};
)js";

// A single GET makes the worker try each form against each kind of read and answer with one JSON
// object; the checks below just read that object.
TEST_F(DataTest, ValuesGoInAsTextBinaryBlobOrStreamAndComeOutAsAsked) {
  ASSERT_NO_FATAL_FAILURE(deployWorker(R"("files": {"kind": "bucket"}, "cache": {"kind": "kv"},
      "app": {"kind": "worker", "main": "app.js", "bindings": {
        "FILES": {"bucket": "files"}, "CACHE": {"kv": "cache"}}})",
                                       "app", kFormsWorker));
  auto answer = call(host_, "/");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto out = e2e::parseJson(answer.body);
  // The UTF-8 bytes as comma-separated decimals, starting "104,195,169", written by the worker
  // with the same function as its binary reads, so the two can be compared as text.
  std::string expected = e2e::requiredText(out, {"expected"});
  // The worker's text spelled in UTF-8: 1 byte for h, 2 for the accented e, 3 for "llo", 1 for the
  // blank and 4 for the emoji, which makes the 11 expected as size below.
  const std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80";
  // "int16" is left out because it stores an empty view and has its own expectations after the
  // loop.
  for (const char* form : {"string", "arrayBuffer", "uint8", "dataView", "blob", "webStream"}) {
    const support::Json* got = out.find(form);
    ASSERT_NE(got, nullptr) << form;
    // "kvText" is read without a type and "kvTextType" with 'text', so this also fixes text as the
    // default of a kv read.
    for (const char* read : {"kvText", "kvTextType", "bucketText"})
      EXPECT_EQ(e2e::requiredText(*got, {read}), text) << form << " " << read;
    for (const char* read : {"kvBuffer", "kvStream", "bucketBuffer", "bucketBytes", "bucketBlob", "bucketBody"})
      EXPECT_EQ(e2e::requiredText(*got, {read}), expected) << form << " " << read;
    EXPECT_EQ(e2e::num(got->find("size")), 11) << form;
  }
  // A view of no bytes stores an empty value, not the buffer behind it.
  EXPECT_EQ(e2e::requiredText(out, {"int16", "kvText"}), "");
  // The worker pads its 11 bytes with a zero, since an Int16Array needs an even length, and takes
  // an empty subarray of the result. Storing the buffer behind the view would give size 12 here.
  EXPECT_EQ(e2e::num(e2e::required(out, {"int16", "size"})), 0);
  // The kv answer comes first, then the bucket's.
  EXPECT_EQ(*support::encode(e2e::required(out, {"json"})), R"([{"a":[1,"two"]},{"a":[1,"two"]}])");
  // Three values (a number, an object, null) tried on two stores give six entries; a put that went
  // through would leave "allowed" in its place.
  EXPECT_EQ(*support::encode(e2e::required(out, {"refused"})),
            R"(["TypeError","TypeError","TypeError","TypeError","TypeError","TypeError"])");
  // The refused puts used the key 'bad', so null from kv and bucket shows both that a missing key
  // reads as null and that no refused value was stored under it.
  EXPECT_EQ(*support::encode(e2e::required(out, {"missing"})), "[null,null]");
}

// Each integer as a literal, bound as a BigInt and read back, and as a row id.
constexpr const char* kIntegersWorker = R"js(
const show = (v) => [typeof v, String(v)];
export default {
  async fetch(request, env) {
    if (request.method !== 'POST') return new Response('up');
    await env.DB.exec('CREATE TABLE IF NOT EXISTS ints (id INTEGER PRIMARY KEY, v INTEGER)');
    const out = {};
    for (const text of await request.json()) {
      const row = {};
      try { row.literal = show(await env.DB.prepare(`SELECT ${text} AS v`).first('v')); }
      catch (e) { row.literal = ['error', e.message]; }
      try {
        const put = await env.DB.prepare('INSERT INTO ints (v) VALUES (?1)').bind(BigInt(text)).run();
        const back = await env.DB.prepare('SELECT v, typeof(v) AS t, v = ?2 AS same FROM ints WHERE id = ?1')
          .bind(put.meta.last_row_id, BigInt(text)).first();
        row.bound = [...show(back.v), back.t, back.same];
      } catch (e) {
        row.bound = ['error', e.message];
      }
      try {
        const put = await env.DB.prepare('INSERT OR REPLACE INTO ints (id, v) VALUES (?1, 0)').bind(BigInt(text)).run();
        row.rowId = show(put.meta.last_row_id);
      } catch (e) {
        row.rowId = ['error', e.message];
      }
      out[text] = row;
    }
    return Response.json(out);
  },
};
)js";

// A JavaScript number is exact up to 2^53 - 1 = 9007199254740991. 9007199254740993 has no double
// of its own and would round to a neighbour, so such values must reach the worker as BigInt, while
// smaller ones stay plain numbers.
TEST_F(DataTest, IntegersBeyondTwoToTheFiftyThreeArriveExact) {
  ASSERT_NO_FATAL_FAILURE(deployWorker(R"("ints": {"kind": "database"},
      "app": {"kind": "worker", "main": "app.js", "bindings": {
        "DB": {"database": "ints", "scope": "write"}}})",
                                       "app", kIntegersWorker));
  struct Case {
    std::string text;
    std::string type;  // what the worker gets: number or bigint
  };
  // The values lie on both sides of the 2^53 limit, with either sign, and reach 2^63 - 1, the
  // largest integer SQLite stores. That one also becomes a row id, after which SQLite picks free
  // ids at random, so the worker finds its rows by the last_row_id it was given and not by
  // counting.
  const std::vector<Case> cases = {
      {"42", "number"},
      {"9007199254740991", "number"},
      {"-9007199254740991", "number"},
      {"9007199254740993", "bigint"},
      {"-9007199254740993", "bigint"},
      {"9223372036854775807", "bigint"},
      {"-9223372036854775807", "bigint"},
  };
  support::Array texts;
  // Sent as JSON strings: as JSON numbers they would already be rounded when the worker parses the
  // request, before any database call.
  for (const auto& c : cases) texts.emplace_back(c.text);
  // 2^63, one past the largest signed 64-bit integer. It stays out of `cases` because it has a
  // different outcome, checked at the end.
  texts.emplace_back("9223372036854775808");
  auto answer = call(host_, "/", "POST", *support::encode(support::Json(texts)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto out = e2e::parseJson(answer.body);
  for (const auto& c : cases) {
    const support::Json* row = out.find(c.text);
    ASSERT_NE(row, nullptr) << c.text;
    // typeof and the decimal text, for instance ["bigint","9007199254740993"]; a rounded value
    // would differ in its last digits.
    EXPECT_EQ(*support::encode(e2e::required(*row, {"literal"})),
              R"([")" + c.type + R"(",")" + c.text + R"("])") << c.text;
    // Adds SQLite's own view: the stored type, and 1 from comparing the column with the value
    // bound a second time. This tells an exact value in the file from one that merely prints
    // right.
    EXPECT_EQ(*support::encode(e2e::required(*row, {"bound"})),
              R"([")" + c.type + R"(",")" + c.text + R"(","integer",1])") << c.text;
    // The same integer used as primary key, coming back through meta.last_row_id, which is a path
    // separate from the columns of a result row.
    EXPECT_EQ(*support::encode(e2e::required(*row, {"rowId"})),
              R"([")" + c.type + R"(",")" + c.text + R"("])") << c.text;
  }
  // Past the 64-bit range a BigInt is refused, not wrapped or rounded.
  const support::Json* tooBig = out.find("9223372036854775808");
  ASSERT_NE(tooBig, nullptr);
  // Just the bound form is checked for this value, because SQLite itself reads an integer literal
  // beyond 64 bits as floating point.
  const support::Json& bound = e2e::required(*tooBig, {"bound"});
  // The shape is confirmed first, since front(), back() and asString() below rely on it.
  ASSERT_TRUE(bound.isArray() && bound.asArray().size() >= 2 && bound.asArray().back().isString())
      << *support::encode(bound);
  EXPECT_EQ(bound.asArray().front(), support::Json("error"));
  // The message has to name the value, so that the error tells the worker's author which parameter
  // was refused.
  EXPECT_THAT(bound.asArray().back().asString(), HasSubstr("9223372036854775808"));
}

// Answers with the secret it was given, so a response shows which value the process holds. /crash
// ends the process without answering.
constexpr const char* kSecretWorker = R"js(
export default {
  async fetch(request, env) {
    if (new URL(request.url).pathname === '/crash') process.exit(3);
    return new Response(env.TOKEN);
  },
};
)js";

TEST_F(DataTest, ASecretReachesTheWorkerWithTheNextDeployment) {
  ASSERT_NO_FATAL_FAILURE(setUpCli());
  commitProject(R"({"version": 1, "stack": "alpha", "environments": {"production": {"branch": "main"}},
    "resources": {"app": {"kind": "worker", "main": "app.js", "env": {"TOKEN": {"secret": "TOKEN"}}}}})",
                {{"app.js", kSecretWorker}});
  // The value goes in on standard input, with a newline, and so stays out of the command line. The
  // options are copied to add that input. The assertion ends just this lambda, which is why its
  // callers check for fatal failures.
  auto setTo = [&](const std::string& value) {
    testutil::ProcessOptions piped = options();
    piped.stdinData = value + "\n";
    auto set = testutil::runProcess({VMR_BINARY, "secrets", "set", "TOKEN"}, piped);
    ASSERT_EQ(set.exitCode, 0) << set.err;
  };
  // Set before the first deployment, whose manifest refers to the secret by name.
  ASSERT_NO_FATAL_FAILURE(setTo("first"));
  auto deployed = vmr({"deploy", "--wait"});
  ASSERT_EQ(deployed.exitCode, 0) << deployed.out << deployed.err;
  // Worker, environment and stack, in that order; written out because host_ is not set on this
  // path.
  std::string host = "app.production.alpha.localhost";
  e2e::Answer a;
  ASSERT_TRUE(eventually([&] { return (a = call(host, "/")).body == "first"; })) << a.status << a.body;

  ASSERT_NO_FATAL_FAILURE(setTo("second"));
  // Not to the running process, nor to one started after a crash: the deployed value holds.
  auto start = std::chrono::steady_clock::now();
  // Counted so that the loop can't pass on almost nothing: 1500 ms with 100 ms pauses allows about
  // 15 calls, and fewer than 5 fails the test below.
  int calls = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    EXPECT_EQ(call(host, "/").body, "first");
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(calls, 5);
  // The process exits before it responds, so the caller gets a server error in place of an answer.
  EXPECT_GE(call(host, "/crash").status, 500);
  // Made without polling, so the first request after the crash must already be served. A new
  // process has to answer it, still with the value of the deployment and not the one stored since.
  EXPECT_EQ(call(host, "/").body, "first");

  // The next deployment hands it over, although nothing in the manifest changed.
  auto redeployed = vmr({"deploy", "--redeploy", "--wait"});
  // The commit is unchanged and its deployment is serving, so a plain deploy would be answered
  // with that one and start nothing; --redeploy asks for a new one.
  ASSERT_EQ(redeployed.exitCode, 0) << redeployed.out << redeployed.err;
  EXPECT_TRUE(eventually([&] { return call(host, "/").body == "second"; }));
}

// Each worker gets the built-in route at index 0 and the shared hostname at index 1, which is why
// refusals point at routes[1].hostname. Workers "admin" and "web" give two members joined by a
// comma, with main files admin.js and web.js. Both environments deploy from main, so the branch
// does not get in the way of the hostname check.
std::string hostManifest(const std::string& stack, const std::vector<std::string>& workers) {
  std::string resources;
  for (const auto& w : workers)
    resources += (resources.empty() ? "" : ", ") + ("\"" + w + R"(": {"kind": "worker", "main": ")" +
                                                    w + R"(.js", "routes": [{"builtin": true}, {"hostname": "shop.example.test"}]})");
  return R"({"version": 1, "stack": ")" + stack +
         R"(", "environments": {"production": {"branch": "main"}, "staging": {"branch": "main"}},
           "resources": {)" + resources + "}}";
}

// `text` lands inside a single-quoted JavaScript string, so it must hold no quote, backslash or
// line break.
std::string answering(const std::string& text) {
  return "export default { fetch() { return new Response('" + text + "'); } };\n";
}

// The hostname is taken by alpha's production, refused to three other claimants, kept through the
// holder's own redeployment, and passed to beta once the holder is destroyed. The steps depend on
// one another and on this order.
TEST_F(DataTest, AHostnameAnswersForOneWorkerUntilItIsDestroyed) {
  ASSERT_NO_FATAL_FAILURE(setUpCli());
  commitProject(hostManifest("alpha", {"web"}), {{"web.js", answering("alpha web")}});
  auto first = vmr({"deploy", "--wait"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string shop = "shop.example.test";
  ASSERT_TRUE(eventually([&] { return call(shop, "/").body == "alpha web"; }));

  // An attempt to take the hostname while alpha's "web" in production holds it.
  struct Claim {
    std::string name;
    std::string stack, env;
    std::vector<std::string> workers;
    std::string path;    // of the refused route
    std::string holder;  // what the refusal names
  };
  // The refusal names stack and environment when the holder is elsewhere. In the last case the
  // holder is in the same environment, so just the worker is expected; "admin" is blamed although
  // the manifest lists it before "web", because "web" already serves the name.
  const std::vector<Claim> refused = {
      {"another stack", "beta", "production", {"front"}, "resources.front.routes[1].hostname",
       "worker 'web' of stack 'alpha', environment 'production'"},
      {"another environment", "alpha", "staging", {"web"}, "resources.web.routes[1].hostname",
       "worker 'web' of stack 'alpha', environment 'production'"},
      {"another worker beside it", "alpha", "production", {"admin", "web"},
       "resources.admin.routes[1].hostname", "worker 'web'"},
  };
  for (const auto& c : refused) {
    // Both files are written for each case, whichever the manifest names; web.js is still there
    // from the first commit.
    commitProject(hostManifest(c.stack, c.workers), {{"front.js", answering(c.stack + " front")},
                                                     {"admin.js", answering("admin")}});
    auto planned = vmr({"plan", "--env", c.env});
    // A conflict is an error of the plan (2), while the deployment is turned down by its own code
    // (3), expected below.
    EXPECT_EQ(planned.exitCode, 2) << c.name << "\n" << planned.out << planned.err;
    EXPECT_THAT(planned.err, HasSubstr("error: " + c.path + ": " + shop)) << c.name;
    EXPECT_THAT(planned.err, HasSubstr(c.holder)) << c.name;
    auto deployed = vmr({"deploy", "--env", c.env, "--wait"});
    EXPECT_EQ(deployed.exitCode, 3) << c.name << "\n" << deployed.out << deployed.err;
    // Nothing on standard output, not even the line that announces a deployment, shows that none
    // was started despite --wait.
    EXPECT_EQ(deployed.out, "") << c.name;
    EXPECT_THAT(deployed.err, HasSubstr(c.holder)) << c.name;
    // Asked once without polling: the holder must not have stopped answering for a moment.
    EXPECT_EQ(call(shop, "/").body, "alpha web") << c.name;
  }
  // Switches the project back to beta, whose status is wanted next. No code is passed because
  // front.js remains from the loop.
  commitProject(hostManifest("beta", {"front"}), {});
  auto betaStatus = vmr({"status"});
  // Beta's one deploy was refused, and a refusal must leave no deployment on record.
  EXPECT_EQ(betaStatus.out, "No deployments yet.\n") << betaStatus.err;

  // The worker that holds the name keeps it through its own deployments.
  commitProject(hostManifest("alpha", {"web"}), {{"web.js", answering("alpha web 2")}});
  auto again = vmr({"deploy", "--wait"});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  // Polled for the new text, since the old version would also answer on this hostname.
  EXPECT_TRUE(eventually([&] { return call(shop, "/").body == "alpha web 2"; }));

  // Destroyed, it gives the name up.
  auto destroyed = vmr({"destroy", "--env", "production", "--confirm", "alpha-production", "--yes"});
  // The confirmation is the stack and environment joined by a hyphen. Until this succeeds, beta's
  // claim below would be refused as before.
  ASSERT_EQ(destroyed.exitCode, 0) << destroyed.err;
  commitProject(hostManifest("beta", {"front"}), {{"front.js", answering("beta front")}});
  auto planned = vmr({"plan"});
  // The same claim by beta's "front" gave 2 in the loop, so the change to 0 comes from the holder
  // being gone.
  EXPECT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  auto taken = vmr({"deploy", "--wait"});
  ASSERT_EQ(taken.exitCode, 0) << taken.out << taken.err;
  EXPECT_TRUE(eventually([&] { return call(shop, "/").body == "beta front"; }));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
