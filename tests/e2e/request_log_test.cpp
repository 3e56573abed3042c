// Every request a worker answers is kept with what it did: the binding calls in the order they
// began, with durations, statements, parameters and row counts; its outbound fetches; the lines
// it wrote; never a value the worker was given in env. Read back through the API.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/json.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecretValue = "s3cret-value-never-recorded";

// /order reads and writes kv (one key is the secret itself), runs SQL with the secret among its
// parameters, writes a line and fetches /pong of its own host; /echo answers its body.
constexpr const char* kWorker = R"js(
export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    if (url.pathname === '/up' || url.pathname === '/pong') return new Response('pong');
    if (url.pathname === '/echo') return new Response(await request.text());
    await env.CACHE.get('visits');
    await env.CACHE.put('visits', '1');
    await env.CACHE.put(env.TOKEN, 'keyed by the secret');
    await env.DB.exec('CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY, item TEXT, note TEXT)');
    await env.DB.prepare('INSERT INTO orders (item, note) VALUES (?, ?)').bind('tea', env.TOKEN).run();
    await env.DB.prepare('INSERT INTO orders (item, note) VALUES (?, ?)').bind('cake', 'plain').run();
    const { results } = await env.DB.prepare('SELECT item FROM orders WHERE item <> ?').bind('none').all();
    console.log('order placed for', env.TOKEN, 'with', results.length, 'rows');
    const pong = await fetch(new URL('/pong?token=' + env.TOKEN, request.url));
    return new Response(await pong.text() + ' ' + results.length);
  },
};
)js";

class RequestLogTest : public e2e::RuntimeService {
 protected:
  void deployWorker() {
    createStack();
    setSecret("API_TOKEN", kSecretValue);
    ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
      "resources": {"cache": {"kind": "kv"}, "shop": {"kind": "database"},
        "app": {"kind": "worker", "main": "app.js", "env": {"TOKEN": {"secret": "API_TOKEN"}},
          "bindings": {"CACHE": {"kv": "cache"}, "DB": {"database": "shop", "scope": "write"}}}}})",
                     {{"app", kWorker}}),
              0);
    host_ = builtinHost("app");
    e2e::Answer up;
    ASSERT_TRUE(eventually([&] { return (up = call(host_, "/up")).status == 200; })) << up.body;
  }

  const std::string kRequests = "/api/v1/stacks/demo/environments/production/workers/app/requests";

  support::Json list() {
    auto r = api("GET", kRequests);
    EXPECT_EQ(r.status, 200) << r.body;
    return e2e::parseJson(r.body);
  }

  // The newest kept record whose path is `path`, whole, once it has ended; null when none.
  support::Json ended(const std::string& path) {
    support::Json found;
    eventually([&] {
      const support::Json all = list();
      for (const auto& r : e2e::required(all, {"requests"}).asArray()) {
        if (r.find("path")->asString() != path) continue;
        if (!r.find("ended")->asBool()) return false;
        auto whole = api("GET", kRequests + "/" + e2e::required(r, {"id"}).numberText());
        found = e2e::required(e2e::parseJson(whole.body), {"request"});
        return true;
      }
      return false;
    });
    return found;
  }

  std::string host_;
};

TEST_F(RequestLogTest, KeepsEachCallInOrderWithItsCountsTheFetchAndTheLineButNoSecret) {
  ASSERT_NO_FATAL_FAILURE(deployWorker());
  auto a = call(host_, "/order?coupon=FREE");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "pong 2");

  support::Json r = ended("/order?coupon=\u2026");
  ASSERT_TRUE(r.isObject()) << *support::encode(list());
  EXPECT_EQ(e2e::num(r.find("status")), 200);
  EXPECT_EQ(e2e::requiredText(r, {"answered_by"}), "worker");
  EXPECT_EQ(e2e::num(r.find("answer_bytes")), 6);
  EXPECT_EQ(e2e::num(r.find("request_bytes")), 0);

  struct Step {
    std::string kind, op, detail;  // detail: a member that must be there, as JSON text
  };
  const std::vector<Step> expected = {
      {"kv", "get", R"("key":"visits")"},
      {"kv", "put", R"("key":"visits")"},
      {"kv", "put", R"("key":"[env TOKEN]")"},
      {"database", "exec", R"("sql":"CREATE TABLE IF NOT EXISTS orders)"},
      {"database", "run", R"("params":["tea","[env TOKEN]"])"},
      {"database", "run", R"("changes":1)"},
      {"database", "all", R"("rows":2)"},
      {"fetch", "GET", "/pong?token=\u2026\""},
  };
  const auto& entries = e2e::required(r, {"entries"}).asArray();
  ASSERT_EQ(entries.size(), expected.size()) << *support::encode(r);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string text = *support::encode(entries[i]);
    EXPECT_EQ(e2e::requiredText(entries[i], {"kind"}), expected[i].kind) << text;
    EXPECT_EQ(e2e::requiredText(entries[i], {"op"}), expected[i].op) << text;
    EXPECT_THAT(text, HasSubstr(expected[i].detail));
    const support::Json* ms = entries[i].find("duration_ms");
    EXPECT_TRUE(ms && ms->isNumber()) << text;
    if (i > 0) {  // in the order they began
      EXPECT_GE(std::stod(e2e::required(entries[i], {"at_ms"}).numberText()),
                std::stod(e2e::required(entries[i - 1], {"at_ms"}).numberText()))
          << text;
    }
  }
  EXPECT_EQ(e2e::num(entries.back().find("status")), 200);

  const auto& output = e2e::required(r, {"output"}).asArray();
  ASSERT_EQ(output.size(), 1u) << *support::encode(r);
  EXPECT_EQ(e2e::requiredText(output[0], {"text"}), "order placed for [env TOKEN] with 2 rows");

  // The fetch was a request of its own, kept beside the first.
  EXPECT_TRUE(ended("/pong?token=\u2026").isObject());
  // Nowhere in what is kept: not in a record, not in the list.
  const support::Json all = list();
  for (const auto& listed : e2e::required(all, {"requests"}).asArray()) {
    auto whole = api("GET", kRequests + "/" + e2e::required(listed, {"id"}).numberText());
    EXPECT_THAT(whole.body, Not(HasSubstr(kSecretValue)));
  }
}

TEST_F(RequestLogTest, KeepsTheNewestAndShowsABodyToItsStatedSize) {
  ASSERT_NO_FATAL_FAILURE(deployWorker());
  const std::int64_t kept = e2e::num(e2e::required(list(), {"bounds"}).find("per_worker"));
  const std::int64_t shown = e2e::num(e2e::required(list(), {"bounds"}).find("shown_bytes"));
  ASSERT_GT(kept, 0);
  ASSERT_GT(shown, 0);

  const std::string body(static_cast<std::size_t>(shown) * 3, 'b');
  auto echo = call(host_, "/echo", "POST", body);
  ASSERT_EQ(echo.status, 200);
  support::Json large = ended("/echo");
  ASSERT_TRUE(large.isObject());
  EXPECT_EQ(e2e::num(large.find("request_bytes")), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(e2e::num(large.find("answer_bytes")), static_cast<std::int64_t>(body.size()));
  for (const char* which : {"request_body", "answer_body"}) {
    EXPECT_EQ(e2e::requiredText(large, {which, "text"}).size(), static_cast<std::size_t>(shown)) << which;
    EXPECT_EQ(e2e::num(large.find(which)->find("bytes")), static_cast<std::int64_t>(body.size())) << which;
  }
  const std::string oldest = e2e::required(large, {"id"}).numberText();

  // As many more as are kept: the /echo record, the oldest but for /up, is the one to go.
  for (std::int64_t i = 0; i < kept; ++i) ASSERT_EQ(call(host_, "/pong?n=" + std::to_string(i)).status, 200);
  ASSERT_TRUE(eventually([&] {
    const support::Json listed = list();
    const auto& all = e2e::required(listed, {"requests"}).asArray();
    return static_cast<std::int64_t>(all.size()) == kept && all.front().find("ended")->asBool() &&
           all.front().find("path")->asString() == "/pong?n=\u2026";
  }));
  EXPECT_EQ(api("GET", kRequests + "/" + oldest).status, 404);
  const support::Json listed = list();
  for (const auto& r : e2e::required(listed, {"requests"}).asArray()) EXPECT_NE(r.find("path")->asString(), "/echo");
}

}  // namespace

#endif
