// A real vmr-local service in-process on a free port with a fresh data directory, and a small
// HTTP client that speaks to it the way the command-line client does.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "local/service.h"
#include "support/json.h"
#include "support/test_util.h"

namespace localtest {

// The outcome of one request. Status 0 means that no answer came; body keeps its default value
// when the answer was empty or was not JSON.
struct Answer {
  int status = 0;
  support::Json body;

  // A missing key yields one shared default value, so lookups can be chained without null checks.
  // It is static because a reference is returned; a found value belongs to this Answer and must
  // not be used after it is gone.
  const support::Json& at(std::string_view key) const {
    static const support::Json null;
    const support::Json* v = body.find(key);
    return v ? *v : null;
  }
  // Gives an empty string both for a missing key and for a value of another type, so a number has
  // to be read with textOf instead.
  std::string text(std::string_view key) const {
    const support::Json& v = at(key);
    return v.isString() ? v.asString() : std::string();
  }
  std::string code() const { return text("code"); }
};

// Unlike Answer::text, this also turns a number into its text, so callers such as deploy need not
// care which form an id takes.
inline std::string textOf(const support::Json& o, std::string_view key) {
  const support::Json* v = o.find(key);
  if (!v) return {};
  if (v->isString()) return v->asString();
  return v->numberText();
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. Bad
// text fails the test but hands back a default value, and the caller runs on.
inline support::Json json(std::string_view text) {
  auto v = support::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : support::Json();
}

// A manifest for stack `stack` with a production environment on main, a worker "api" that reads
// the secret API_KEY and the variable API_URL, and a database "db".
inline support::Json sampleManifest(const std::string& stack = "shop") {
  // The stack name is pasted into the JSON unescaped, so it must not contain quotes or
  // backslashes. A staging environment on branch develop is included as well.
  return json(R"({"version":1,"stack":")" + stack + R"(",
    "environments":{"production":{"branch":"main","variables":{"API_URL":"https://api.example"}},
                    "staging":{"branch":"develop","variables":{"API_URL":"https://staging.example"}}},
    "resources":{
      "api":{"kind":"worker","main":"src/index.js","memory_mb":128,
             "env":{"KEY":{"secret":"API_KEY"},"URL":{"variable":"API_URL"}},
             "bindings":{"DB":{"database":"db"}}},
      "db":{"kind":"database"}}})");
}

// Each test gets its own service, directory and client. A test can also restart the service by
// calling stopService and then startService: dir_ outlives both calls, so the second service opens
// the data the first one left.
class LocalService : public ::testing::Test {
 protected:
  void SetUp() override { startService(); }
  void TearDown() override { stopService(); }

  void startService() {
    local::ServiceOptions options;
    // Port 0 lets the system choose a free port; the client below asks the service which one it
    // got.
    options.port = 0;
    options.dataDir = (dir_.path() / "data").string();
    options.step = step_;
    auto s = local::Service::start(options);
    // When this fails during SetUp, the test body is skipped but TearDown still runs, with
    // service_ still null.
    ASSERT_TRUE(s.has_value()) << s.error();
    service_ = std::move(*s);
    // The token is read from the service's own file, so this must follow the start. Line ends are
    // stripped because the token goes into a header value.
    token_ = testutil::readFile(service_->tokenFile());
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
    // The client is bound to this run's port and so is made anew at each start.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
  }

  // The client goes first, closing its kept-open connection before the service stops. The null
  // check and the resets make this harmless after a failed start or when called twice.
  void stopService() {
    client_.reset();
    if (service_) service_->stop();
    service_.reset();
  }

  std::string dataDir() const { return (dir_.path() / "data").string(); }

  // All the helpers below end up here. The path is appended to the stacks URL, so an empty path
  // addresses the collection itself; the token is explicit so that tests can act as somebody else.
  Answer request(const std::string& method, const std::string& path, const support::Json* body,
                 const std::string& token, httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + token);
    // A null body gives an empty payload. The payload is used by POST and PUT only.
    std::string payload = body ? support::encode(*body, {.escapeHtml = true}).value_or("") : "";
    std::string url = "/api/v1/stacks" + path;
    // Whatever is not GET, POST or PUT falls through to DELETE, so another method needs its own
    // arm before the last one.
    httplib::Result r = method == "GET"    ? client_->Get(url, headers)
                        : method == "POST" ? client_->Post(url, headers, payload, "application/json")
                        : method == "PUT"  ? client_->Put(url, headers, payload, "application/json")
                                           : client_->Delete(url, headers);
    Answer a;
    // Without this return the missing result would be dereferenced below. The failure is recorded
    // and the caller sees status 0.
    if (!r) {
      ADD_FAILURE() << method << " " << url << " got no answer";
      return a;
    }
    a.status = r->status;
    // An empty body is accepted as it is; one that is not JSON fails the test, but the status is
    // still returned.
    if (!r->body.empty()) {
      auto parsed = support::parseJson(r->body);
      EXPECT_TRUE(parsed.has_value()) << r->body;
      if (parsed) a.body = *parsed;
    }
    return a;
  }

  Answer get(const std::string& path, const std::string& token) {
    return request("GET", path, nullptr, token);
  }
  // The overloads without a token use the one read at start.
  Answer get(const std::string& path) { return get(path, token_); }
  Answer post(const std::string& path, const support::Json& body, const std::string& token,
              httplib::Headers headers = {}) {
    return request("POST", path, &body, token, std::move(headers));
  }
  Answer post(const std::string& path, const support::Json& body) { return post(path, body, token_); }
  Answer put(const std::string& path, const support::Json& body, const std::string& token) {
    return request("PUT", path, &body, token);
  }
  Answer put(const std::string& path, const support::Json& body) { return put(path, body, token_); }
  Answer del(const std::string& path, const std::string& token) {
    return request("DELETE", path, nullptr, token);
  }
  Answer del(const std::string& path) { return del(path, token_); }

  // The ASSERT leaves only this helper, so after a failure the calling test carries on unless it
  // checks for one.
  void createStack(const std::string& slug) {
    support::Object body{{"name", slug}};
    ASSERT_EQ(post("", body).status, 201);
  }

  void setSecret(const std::string& stack, const std::string& env, const std::string& key,
                 const std::string& value) {
    support::Object body{{"value", value}};
    ASSERT_EQ(put("/" + stack + "/environments/" + env + "/secrets/" + key, body).status, 200);
  }

  // A deploy token for `stack`; returns the token text.
  std::string createToken(const std::string& stack, const std::string& scopes,
                          const std::string& extra = "") {
    // Both scopes and extra are raw JSON, and extra must bring its own leading comma: scopes ["a"]
    // with extra ,"b":1 gives {"name":"ci","scopes":["a"],"b":1}.
    auto a = post("/" + stack + "/tokens",
                  json(R"({"name":"ci","scopes":)" + scopes + extra + "}"));
    EXPECT_EQ(a.status, 201) << support::encode(a.body).value_or("");
    return a.text("raw_token");
  }

  // Returned as an object so that a test can change or remove fields before deploying. The default
  // environment and ref match the production branch in sampleManifest, and the worker is named
  // "api" as it is there.
  static support::Object deployBody(const support::Json& manifest, const std::string& env = "production",
                                    const std::string& ref = "main", const std::string& code = "export default 1;") {
    support::Object body;
    body["environment"] = env;
    body["manifest"] = manifest;
    body["commit"] = "0123456789abcdef";
    body["ref"] = ref;
    support::Object api{{"code", code}};
    body["workers"] = support::Object{{"api", api}};
    return body;
  }

  // Deploys and returns the new deployment's id.
  std::string deploy(const support::Object& body, const std::string& key = "") {
    httplib::Headers h;
    if (!key.empty()) h.emplace("Idempotency-Key", key);
    auto a = post("/shop/deployments", body, token_, h);
    // Both statuses pass, so a test that cares whether a deployment was newly made must call post
    // itself.
    EXPECT_TRUE(a.status == 201 || a.status == 200) << support::encode(a.body).value_or("");
    return textOf(a.at("deployment"), "id");
  }

  // Polls until the deployment reaches a final status; returns that status.
  std::string waitFor(const std::string& id) {
    // Up to 1000 polls with 5 ms between them make about 5 seconds of waiting, plus the time the
    // requests take.
    for (int i = 0; i < 1000; ++i) {
      auto a = get("/shop/deployments/" + id);
      std::string status = textOf(a.at("deployment"), "status");
      if (status == "succeeded" || status == "failed" || status == "cancelled") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This is the helper's own word, so a comparison with the expected status fails and shows why.
    return "timeout";
  }

  // Read only in startService; a change made in a running test takes effect at the next start.
  std::chrono::milliseconds step_{1};
  // Declared before the service and the client, so it is destroyed after both.
  testutil::TempDir dir_{"vmr-local-test"};
  std::unique_ptr<local::Service> service_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

}  // namespace localtest
