// Every operation's request line, body and key as a real server receives them, and the lenient
// answer readers.
#include <gtest/gtest.h>

#include "api/answers.h"
#include "api/client.h"
#include "test_server.h"

using apitest::TestServer;
using support::Json;
using support::Object;

namespace {

// One operation and the request it must produce. The key has a default so that rows for operations
// without one can leave it out.
struct Case {
  const char* name;
  std::function<api::Result<Json>(api::Client&, const support::Context&)> call;
  std::string requestLine;  // method, blank, target
  std::string body;         // "" when the request has none
  std::string key = {};
};

TEST(Endpoints, RequestLinesAndBodies) {
  // Blanks are written differently by place: "b c" becomes b+c in a query but "a/b c" becomes
  // a%2Fb%20c in a path, where the escaped slash keeps the name in one segment. Query parameters
  // come out in alphabetical order. Optional values that are empty or zero are left out entirely,
  // as with `after`, `environment`, `after_seq` and the two optional fields of CreateStack.
  const std::vector<Case> cases = {
      {"ListStacks", [](auto& c, auto& ctx) { return c.ListStacks(ctx, 50, ""); },
       "GET /api/v1/stacks?limit=50", ""},
      {"ListStacks after", [](auto& c, auto& ctx) { return c.ListStacks(ctx, 50, "b c"); },
       "GET /api/v1/stacks?after=b+c&limit=50", ""},
      {"CreateStack bare", [](auto& c, auto& ctx) { return c.CreateStack(ctx, "web", "", ""); },
       "POST /api/v1/stacks", R"({"name":"web"})"},
      {"CreateStack full",
       [](auto& c, auto& ctx) { return c.CreateStack(ctx, "web", "https://git.example/r", "main"); },
       "POST /api/v1/stacks",
       R"({"default_branch":"main","name":"web","repo_url":"https://git.example/r"})"},
      {"GetStack", [](auto& c, auto& ctx) { return c.GetStack(ctx, "a/b c"); },
       "GET /api/v1/stacks/a%2Fb%20c", ""},
      {"Plan",
       [](auto& c, auto& ctx) {
         return c.Plan(ctx, "web", "production", Object{{"stack", Json("web")}},
                       {{"api", "sha256:ab"}, {"<w>", "d"}});
       },
       "POST /api/v1/stacks/web/plan",
       R"({"environment":"production","manifest":{"stack":"web"},"worker_digests":{"\u003cw\u003e":"d","api":"sha256:ab"}})"},
      {"Deploy",
       [](auto& c, auto& ctx) { return c.Deploy(ctx, "web", Object{{"environment", Json("prod")}}, "k1"); },
       "POST /api/v1/stacks/web/deployments", R"({"environment":"prod"})", "k1"},
      {"GetDeployment", [](auto& c, auto& ctx) { return c.GetDeployment(ctx, "web", "42"); },
       "GET /api/v1/stacks/web/deployments/42", ""},
      {"ListDeployments", [](auto& c, auto& ctx) { return c.ListDeployments(ctx, "web", "", 1); },
       "GET /api/v1/stacks/web/deployments?limit=1", ""},
      {"ListDeployments env",
       [](auto& c, auto& ctx) { return c.ListDeployments(ctx, "web", "staging", 1); },
       "GET /api/v1/stacks/web/deployments?environment=staging&limit=1", ""},
      {"DeploymentEvents first",
       [](auto& c, auto& ctx) { return c.DeploymentEvents(ctx, "web", "42", 0, 200); },
       "GET /api/v1/stacks/web/deployments/42/events?limit=200", ""},
      {"DeploymentEvents after",
       [](auto& c, auto& ctx) { return c.DeploymentEvents(ctx, "web", "42", 57, 200); },
       "GET /api/v1/stacks/web/deployments/42/events?after_seq=57&limit=200", ""},
      {"Rollback", [](auto& c, auto& ctx) { return c.Rollback(ctx, "web", "7"); },
       "POST /api/v1/stacks/web/deployments/7/rollback", ""},
      {"Destroy",
       [](auto& c, auto& ctx) { return c.Destroy(ctx, "web", Object{{"environment", Json("dev")}}); },
       "POST /api/v1/stacks/web/destroy", R"({"environment":"dev"})"},
      {"ListSecrets", [](auto& c, auto& ctx) { return c.ListSecrets(ctx, "web", "pro d"); },
       "GET /api/v1/stacks/web/environments/pro%20d/secrets", ""},
      {"SetSecret",
       [](auto& c, auto& ctx) { return c.SetSecret(ctx, "web", "production", "API/KEY", "v&1"); },
       "PUT /api/v1/stacks/web/environments/production/secrets/API%2FKEY", R"({"value":"v\u00261"})"},
      {"DeleteSecret",
       [](auto& c, auto& ctx) { return c.DeleteSecret(ctx, "web", "production", "API KEY"); },
       "DELETE /api/v1/stacks/web/environments/production/secrets/API%20KEY", ""},
      {"ListTokens", [](auto& c, auto& ctx) { return c.ListTokens(ctx, "web"); },
       "GET /api/v1/stacks/web/tokens", ""},
      {"CreateToken",
       [](auto& c, auto& ctx) {
         // The caller's object is sent as the whole body, as for Deploy and Destroy, whereas Plan
         // wraps its manifest in a larger object.
         return c.CreateToken(ctx, "web", Object{{"name", Json("ci")}, {"scopes", Json(support::Array{Json("deploy")})}});
       },
       "POST /api/v1/stacks/web/tokens", R"({"name":"ci","scopes":["deploy"]})"},
      {"RevokeToken", [](auto& c, auto& ctx) { return c.RevokeToken(ctx, "web", "9"); },
       "DELETE /api/v1/stacks/web/tokens/9", ""},
  };
  // One server records all cases. With no handler set it answers {} with status 200, which is
  // enough for each call to succeed.
  TestServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    support::Context ctx;
    // A fresh client for each case keeps connection state from passing between rows.
    api::Client c(server.origin(), "tok", "1.0.5");
    ASSERT_TRUE(tc.call(c, ctx).has_value());
    auto seen = server.requests();
    // The list grows by exactly one per case, so an operation that sent two requests, or none, is
    // caught in its own row. It also guards the back() below.
    ASSERT_EQ(seen.size(), i + 1);
    const auto& r = seen.back();
    EXPECT_EQ(r.method + " " + r.target, tc.requestLine);
    EXPECT_EQ(r.body, tc.body);
    // Content-Type must be there exactly when a body is, so a POST without one, such as Rollback,
    // must not send it.
    EXPECT_EQ(r.has("Content-Type"), !tc.body.empty());
    // header() gives "" for a missing header, so rows without a key also check that none is sent.
    // Deploy is the row that passes one.
    EXPECT_EQ(r.header("Idempotency-Key"), tc.key);
  }
}

TEST(Endpoints, RollbackIsNotRepeatedOn503) {
  TestServer server;
  server.handle([](const httplib::Request&, httplib::Response& res, int) {
    res.status = 503;
    // A wait of zero means that a wrongly repeated request would arrive at once and show up in the
    // count.
    res.set_header("Retry-After", "0");
  });
  support::Context ctx;
  api::Client c(server.origin(), "tok", "1.0.5");
  auto r = c.Rollback(ctx, "web", "7");
  // Must stop the test on failure, since error() may not be read from a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<api::Error>(r.error()).status, 503);
  EXPECT_EQ(server.count(), 1u);
}

TEST(Endpoints, EventsURL) {
  // Nothing is sent here: the URL is only put together. The trailing slash must not lead to a
  // double one before "api".
  api::Client c("https://api.example.test/", "tok", "1.0.5");
  EXPECT_EQ(c.EventsURL("s", "42"), "https://api.example.test/api/v1/stacks/s/deployments/42/events");
  // The slash inside the id is escaped, so "4/2" stays a single path segment.
  EXPECT_EQ(c.EventsURL("a b", "4/2"),
            "https://api.example.test/api/v1/stacks/a%20b/deployments/4%2F2/events");
}

TEST(Answers, ListMapString) {
  // Dereferences the parse result unchecked, so the texts passed in must be valid JSON.
  auto j = [](const char* text) { return *support::parseJson(text); };
  // Wraps the reader's result in Json again so that lists and maps can be compared as short text.
  auto compact = [](const auto& v) { return *support::encode(Json(v)); };

  // A bare array is taken as the list itself, whatever key was asked for.
  EXPECT_EQ(compact(api::List(j("[1,2]"), "events")), "[1,2]");
  EXPECT_EQ(compact(api::List(j(R"({"events":[3]})"), "events")), "[3]");
  // Keys are tried in the order given and the first that holds an array wins: "a" holds an object
  // and is passed over, "b" gives [4], and "c" is not reached.
  EXPECT_EQ(compact(api::List(j(R"({"a":{},"b":[4],"c":[5]})"), "a", "b", "c")), "[4]");
  // A key with the wrong type, a text in place of an object, or no key at all gives an empty list
  // and not an error.
  EXPECT_EQ(compact(api::List(j(R"({"events":{"x":1}})"), "events")), "[]");
  EXPECT_EQ(compact(api::List(j(R"("text")"), "events")), "[]");
  EXPECT_EQ(compact(api::List(j("{}"))), "[]");

  EXPECT_EQ(compact(api::Map(j(R"({"a":1})"))), R"({"a":1})");
  // Anything but an object, null included, reads as an empty map.
  EXPECT_EQ(compact(api::Map(j("[1]"))), "{}");
  EXPECT_EQ(compact(api::Map(Json())), "{}");

  Json obj = j(R"({"s":"x","n":5,"o":{}})");
  EXPECT_EQ(api::String(obj, "s"), "x");
  // A number is not turned into text: n = 5 reads as "", just like a missing field, so callers
  // cannot tell the two apart.
  EXPECT_EQ(api::String(obj, "n"), "");
  EXPECT_EQ(api::String(obj, "missing"), "");
  // The reader takes a bare object as well as a Json value.
  EXPECT_EQ(api::String(obj.asObject(), "s"), "x");
  EXPECT_EQ(api::String(j("[\"s\"]"), "s"), "");
}

}  // namespace
