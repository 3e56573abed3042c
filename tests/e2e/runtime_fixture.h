// vmr-local as a runtime: deploy through its API, call the workers on the apps port with a Host
// header, wait (bounded) for what happens in the background.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "e2e/json_member.h"
#include "e2e/local_fixture.h"
#include "support/json.h"

namespace e2e {

struct Answer {
  int status = 0;  // 0: no answer at all
  std::string body;
};

// A JSON number as read back (decimal text) or built (integer); -1 for anything else.
inline std::int64_t num(const support::Json* v) {
  if (v && v->isInt()) return v->asInt();
  if (v && v->isNumberText()) return std::stoll(v->asNumberText().text);
  return -1;
}
inline std::int64_t num(const support::Json& v) { return num(&v); }

// A bystander: a worker with a kv binding CACHE that answers /up, writes its key on /put and
// reads it back on any other path, for tests that hold another stack's worker to its usual time.
inline constexpr const char* kKvReader = R"js(
export default {
  async fetch(request, env) {
    const { pathname } = new URL(request.url);
    if (pathname === '/up') return new Response('up');
    if (pathname === '/put') { await env.CACHE.put('k', 'kept'); return new Response('put'); }
    return new Response((await env.CACHE.get('k')) ?? 'missing');
  },
};
)js";

class RuntimeService : public LocalService {
 protected:
  // Stack "other" with the bystander (kKvReader as worker "reader") and its key written.
  void deployBystander() {
    ASSERT_NO_FATAL_FAILURE(deployStack("other", R"("cache": {"kind": "kv"},
        "reader": {"kind": "worker", "main": "reader.js", "bindings": {"CACHE": {"kv": "cache"}}})",
                                        {{"reader", kKvReader}}));
    ASSERT_EQ(call(hostIn("reader", "other"), "/put").status, 200);
  }

  // How long one read of the bystander's kv takes; a failure when it does not answer "kept".
  std::chrono::steady_clock::duration bystanderRead() {
    auto start = std::chrono::steady_clock::now();
    auto r = call(hostIn("reader", "other"), "/");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "kept");
    return std::chrono::steady_clock::now() - start;
  }

  // The slowest of five reads: the bystander's usual time.
  std::chrono::steady_clock::duration usualBystanderRead() {
    std::chrono::steady_clock::duration usual{};
    for (int i = 0; i < 5; ++i) usual = std::max(usual, bystanderRead());
    return usual;
  }

  // A call to the management API as the personal token; the body is JSON text.
  Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", service().port());
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers h = {{"Authorization", "Bearer " + personalToken()}};
    httplib::Result r = method == "GET"    ? c.Get(path.c_str(), h)
                        : method == "PUT"  ? c.Put(path.c_str(), h, body, "application/json")
                                           : c.Post(path.c_str(), h, body, "application/json");
    if (!r) return {};
    return {r->status, r->body};
  }

  // A request to the apps port as if sent to `host`.
  Answer call(const std::string& host, const std::string& path, const std::string& method = "GET",
              const std::string& body = "") {
    httplib::Client c("127.0.0.1", service().appsPort());
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers h = {{"Host", host}};
    httplib::Result r = method == "GET" ? c.Get(path.c_str(), h)
                                        : c.Post(path.c_str(), h, body, "text/plain");
    if (!r) return {};
    return {r->status, r->body};
  }

  std::string builtinHost(const std::string& worker, const std::string& env = "production") {
    return worker + "." + env + ".demo.localhost:" + std::to_string(service().appsPort());
  }

  void createStack() { ASSERT_EQ(api("POST", "/api/v1/stacks", R"({"name":"demo"})").status, 201); }

  void setSecret(const std::string& name, const std::string& value) {
    support::Object body;
    body["value"] = value;
    auto r = api("PUT", "/api/v1/stacks/demo/environments/production/secrets/" + name,
                 *support::encode(support::Json(std::move(body))));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Deploys `manifest` (a JSON object) with the code of each worker; returns the deployment id
  // once it has succeeded, or 0.
  std::int64_t deploy(const std::string& manifest, const std::map<std::string, std::string>& code) {
    support::Object workers;
    for (const auto& [name, text] : code) {
      support::Object w;
      w["code"] = text;
      workers[name] = std::move(w);
    }
    auto m = support::parseJson(manifest);
    EXPECT_TRUE(m.has_value()) << manifest;
    support::Object body;
    body["environment"] = "production";
    body["manifest"] = m ? *m : support::Json();
    body["workers"] = std::move(workers);
    auto r = api("POST", "/api/v1/stacks/demo/deployments",
                 *support::encode(support::Json(std::move(body))));
    EXPECT_EQ(r.status, 201) << r.body;
    return waitDeployment(r);
  }

  // WORKER.production.STACK on the apps port.
  std::string hostIn(const std::string& worker, const std::string& stack) {
    return worker + ".production." + stack + ".localhost:" + std::to_string(service().appsPort());
  }

  // Creates STACK and deploys `resources` (the members of the manifest's resources, as JSON text)
  // to its production environment with the workers' code; the test fails unless the deployment
  // succeeds and each worker answers GET /up.
  void deployStack(const std::string& stack, const std::string& resources,
                   const std::map<std::string, std::string>& code) {
    auto made = api("POST", "/api/v1/stacks", R"({"name":")" + stack + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    support::Object workers;
    for (const auto& [name, text] : code) {
      support::Object w;
      w["code"] = text;
      workers[name] = std::move(w);
    }
    support::Object body;
    body["environment"] = "production";
    body["manifest"] = parseJson(R"({"version": 1, "stack": ")" + stack +
                                 R"(", "environments": {"production": {}}, "resources": {)" + resources + "}}");
    body["workers"] = std::move(workers);
    auto r = api("POST", "/api/v1/stacks/" + stack + "/deployments", *support::encode(support::Json(std::move(body))));
    ASSERT_EQ(r.status, 201) << r.body;
    std::string id = required(parseJson(r.body), {"deployment", "id"}).numberText();
    ASSERT_FALSE(id.empty()) << r.body;
    std::string status;
    eventually([&] {
      auto d = parseJson(api("GET", "/api/v1/stacks/" + stack + "/deployments/" + id).body);
      const support::Json* s = d.find("deployment") ? d.find("deployment")->find("status") : nullptr;
      status = s && s->isString() ? s->asString() : "";
      return status == "succeeded" || status == "failed";
    });
    ASSERT_EQ(status, "succeeded");
    for (const auto& [name, text] : code) {
      Answer up;
      ASSERT_TRUE(eventually([&] { return (up = call(hostIn(name, stack), "/up")).status == 200; })) << up.body;
    }
  }

  std::int64_t rollback(std::int64_t to) {
    auto r = api("POST", "/api/v1/stacks/demo/deployments/" + std::to_string(to) + "/rollback", "{}");
    EXPECT_EQ(r.status, 201) << r.body;
    return waitDeployment(r);
  }

  // Polls `done` every 50 ms until it holds or `seconds` pass.
  static bool eventually(const std::function<bool()>& done, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

 private:
  std::int64_t waitDeployment(const Answer& created) {
    auto v = support::parseJson(created.body);
    const support::Json* d = v ? v->find("deployment") : nullptr;
    const support::Json* id = d ? d->find("id") : nullptr;
    if (!id) return 0;
    std::string text = id->isNumberText() ? id->asNumberText().text : std::to_string(id->asInt());
    std::string status;
    eventually([&] {
      auto r = api("GET", "/api/v1/stacks/demo/deployments/" + text);
      auto s = support::parseJson(r.body);
      const support::Json* dep = s ? s->find("deployment") : nullptr;
      const support::Json* st = dep ? dep->find("status") : nullptr;
      status = st && st->isString() ? st->asString() : "";
      return status == "succeeded" || status == "failed";
    });
    EXPECT_EQ(status, "succeeded");
    return status == "succeeded" ? std::stoll(text) : 0;
  }
};

}  // namespace e2e
