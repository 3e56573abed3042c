// vmr-local loads a worker before its deployment succeeds: code that cannot start fails the
// deployment with an event that names the worker, the repository's file, the line and column and
// what to do, while the environment keeps serving what it ran before. What the engine reports
// names the repository's file.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// How a deployment ended, as the API tells it.
struct Outcome {
  std::string status;
  std::string error;                // the deployment's error text
  std::vector<std::string> events;  // "level message"
};

class RuntimeLoad : public e2e::RuntimeService {
 protected:
  // Deploys and waits (bounded) until the deployment ends, whatever the end.
  Outcome deployAndWait(const std::string& manifest, const std::map<std::string, std::string>& code) {
    support::Object workers;
    for (const auto& [name, text] : code) workers[name] = support::Object{{"code", support::Json(text)}};
    support::Object body;
    body["environment"] = "production";
    body["manifest"] = e2e::parseJson(manifest);
    body["workers"] = std::move(workers);
    auto created = api("POST", "/api/v1/stacks/demo/deployments",
                       *support::encode(support::Json(std::move(body))));
    EXPECT_EQ(created.status, 201) << created.body;
    const support::Json answer = e2e::parseJson(created.body);
    std::int64_t id = e2e::num(e2e::required(answer, {"deployment", "id"}));
    std::string path = "/api/v1/stacks/demo/deployments/" + std::to_string(id);
    Outcome out;
    EXPECT_TRUE(eventually([&] {
      auto d = e2e::parseJson(api("GET", path).body);
      const support::Json* dep = d.find("deployment");
      out.status = dep && dep->find("status") ? dep->find("status")->asString() : "";
      const support::Json* error = dep ? dep->find("error") : nullptr;
      out.error = error && error->isString() ? error->asString() : "";
      return out.status == "succeeded" || out.status == "failed";
    }));
    auto events = e2e::parseJson(api("GET", path + "/events?limit=1000").body);
    if (const support::Json* list = events.find("events"); list && list->isArray())
      for (const auto& e : list->asArray())
        out.events.push_back(e2e::requiredText(e, {"level"}) + " " + e2e::requiredText(e, {"message"}));
    return out;
  }
};

std::string workerManifest(const std::string& main, const std::string& extra = "") {
  return R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {"api": {"kind": "worker", "main": ")" +
         main + "\"" + extra + "}}}";
}

constexpr const char* kGood = "export default {\n  fetch() {\n    return new Response('good');\n  },\n};\n";

struct BrokenCase {
  const char* name;
  const char* main;
  const char* extra;  // more members of the worker resource
  const char* code;
  std::vector<std::string> event;  // each must be in the error event
};

const std::vector<BrokenCase> kBroken = {
    {"syntax error", "dist/api.js", "",
     "export default {\n  fetch() {\n    return new Response('broken'));\n  },\n};\n",
     {"Worker 'api' cannot start: dist/api.js:3:34: SyntaxError: Unexpected token ')'"}},
    {"syntax error at the end", "dist/api.js", "",
     "export default { fetch() { return new Response('two'); } ;\n",
     {"Worker 'api' cannot start: dist/api.js:1:58: SyntaxError: Unexpected token ';'"}},
    {"CommonJS", "dist/api.js", "",
     "module.exports = {\n  fetch() {\n    return new Response('cjs');\n  },\n};\n",
     {"Worker 'api' cannot start: dist/api.js:1:1: ReferenceError: module is not defined",
      "ES module", "export default { fetch"}},
    {"TypeScript that cannot be erased", "src/api.ts", "",
     "enum Answer { Yes }\nexport default {\n  fetch(request: Request): Response {\n    return new Response('ts');\n  },\n};\n",
     {"Worker 'api' cannot start: src/api.ts:1:1: SyntaxError: TypeScript enum is not supported",
      "Enums cannot be erased"}},
    {"throws while imported", "dist/api.js", "",
     "const settings = {};\nfunction readConfig() {\n  throw new Error('config is missing');\n}\n"
     "readConfig();\nexport default { fetch() { return new Response('x'); } };\n",
     {"Worker 'api' cannot start: dist/api.js:3:9: Error: config is missing"}},
    {"imports a file beside it", "dist/api.js", "",
     "import { greet } from './greet.js';\nexport default { fetch() { return new Response(greet()); } };\n",
     {"Worker 'api' cannot start: dist/api.js", "Cannot find module", "bundle"}},
};

TEST_F(RuntimeLoad, CodeThatCannotStartFailsTheDeploymentAndTheOldVersionKeepsServing) {
  createStack();
  ASSERT_EQ(deployAndWait(workerManifest("dist/api.js"), {{"api", kGood}}).status, "succeeded");
  std::string host = builtinHost("api");
  ASSERT_TRUE(eventually([&] { return call(host, "/").body == "good"; }));

  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.name);
    Outcome out = deployAndWait(workerManifest(c.main, c.extra), {{"api", c.code}});
    EXPECT_EQ(out.status, "failed");
    std::string errors;
    for (const auto& e : out.events)
      if (e.starts_with("error ")) errors += e.substr(6) + "\n";
    for (const auto& part : c.event) EXPECT_THAT(errors, HasSubstr(part));
    // The deployment's error is the first problem, the one `vmr deploy --wait` prints.
    EXPECT_THAT(out.error, HasSubstr("Worker 'api' cannot start: " + std::string(c.main)));
    // Nothing of the runtime's own folders reaches the user.
    EXPECT_THAT(errors, Not(HasSubstr("runtime/")));
    EXPECT_THAT(errors, Not(HasSubstr("worker.mjs")));
    auto still = call(host, "/");
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(still.body, "good");
  }
  // After all that, good code deploys as before.
  ASSERT_EQ(deployAndWait(workerManifest("dist/api.js"),
                          {{"api", "export default { fetch() { return new Response('better'); } };\n"}})
                .status,
            "succeeded");
  EXPECT_TRUE(eventually([&] { return call(host, "/").body == "better"; }));
}

// Workers load side by side; each one that cannot start has its own event, in the plan's order,
// and one good worker among them does not make the deployment go through.
TEST_F(RuntimeLoad, EveryWorkerThatCannotStartIsNamed) {
  createStack();
  Outcome out = deployAndWait(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {
      "admin": {"kind": "worker", "main": "dist/admin.js"},
      "api": {"kind": "worker", "main": "dist/api.js"},
      "web": {"kind": "worker", "main": "dist/web.js"}}})",
                              {{"admin", "export default {\n  fetch() { return new Response(1)); },\n};\n"},
                               {"api", "throw new Error('no config');\n"},
                               {"web", kGood}});
  EXPECT_EQ(out.status, "failed");
  std::vector<std::string> errors;
  for (const auto& e : out.events)
    if (e.starts_with("error ")) errors.push_back(e.substr(6));
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(out.events);
  EXPECT_EQ(errors[0], "Worker 'admin' cannot start: dist/admin.js:2:35: SyntaxError: Unexpected token ')'");
  EXPECT_EQ(errors[1], "Worker 'api' cannot start: dist/api.js:1:7: Error: no config");
  EXPECT_EQ(out.error, errors[0]);
  EXPECT_EQ(call(builtinHost("web"), "/").status, 404) << "a worker of a failed deployment answers";
}

// `vmr deploy --wait` ends as any failed deployment ends: the events, then the failure and its
// reason on standard error, exit code 1.
TEST_F(RuntimeLoad, DeployWaitEndsLikeAnyFailedDeployment) {
  ASSERT_EQ(vmr({"login", "--base-url", origin(), "--token", personalToken()}).exitCode, 0);
  ASSERT_EQ(vmr({"stack", "create", "demo"}).exitCode, 0);
  writeProjectFile("velmora.yaml",
                   "version: 1\nstack: demo\nenvironments:\n  production: {}\nresources:\n  api:\n    kind: worker\n    main: ./dist/api.js\n");
  writeProjectFile("dist/api.js", "module.exports = {\n  fetch() { return new Response('cjs'); },\n};\n");
  commitAll("CommonJS worker");

  auto r = vmr({"deploy", "--wait"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string reason =
      "Worker 'api' cannot start: dist/api.js:1:1: ReferenceError: module is not defined in ES "
      "module scope.";
  EXPECT_THAT(r.out, HasSubstr("error    " + reason));
  EXPECT_THAT(r.err, ::testing::StartsWith("error: Deployment 1 failed.\nerror: " + reason));
  EXPECT_THAT(vmr({"status"}).out, Not(HasSubstr("succeeded")));
}

TEST_F(RuntimeLoad, StackTracesNameTheRepositoryFile) {
  createStack();
  const char* code =
      "export default {\n"
      "  fetch(request) {\n"
      "    if (new URL(request.url).pathname === '/stack') return new Response(new Error('here').stack);\n"
      "    throw new TypeError('no such order');\n"
      "  },\n"
      "};\n";
  ASSERT_EQ(deployAndWait(workerManifest("dist/api.js"), {{"api", code}}).status, "succeeded");
  std::string host = builtinHost("api");
  e2e::Answer stack;
  ASSERT_TRUE(eventually([&] { return (stack = call(host, "/stack")).status == 200; }));
  // What the worker itself sees of its stack.
  EXPECT_THAT(stack.body, HasSubstr("(dist/api.js:3:73)"));
  EXPECT_THAT(stack.body, Not(HasSubstr("worker.mjs")));

  // An uncaught error, in the service log and in the output the API keeps.
  EXPECT_EQ(call(host, "/").status, 500);
  ASSERT_TRUE(eventually([&] {
    return testutil::readFile(logFile()).find("at Object.fetch (dist/api.js:4:11)") != std::string::npos;
  })) << testutil::readFile(logFile());
  auto output = api("GET", "/api/v1/stacks/demo/environments/production/workers/api/output?limit=1000");
  EXPECT_THAT(output.body, HasSubstr("dist/api.js:4:11"));
  EXPECT_THAT(output.body, Not(HasSubstr("worker.mjs")));
  EXPECT_THAT(testutil::readFile(logFile()), Not(HasSubstr("runtime/workers/")));
  // Nor the harness's own frames: they say nothing about the worker's code.
  EXPECT_THAT(output.body, Not(HasSubstr("harness.mjs")));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
