// `vmr-local dev --inspect=WORKER`: that worker's process opens the engine's inspector on
// 127.0.0.1 inside its sandbox, and dev prints where; a debugger client
// (tests/fixtures/inspector/client.mjs, run with the pinned engine) sets a breakpoint by a line
// of an original source through the bundle's inline map, sees a request stop there for longer
// than the worker's time limit, resumes it and gets the answer. The other worker has no inspector.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/dev_fixture.h"
#include "support/base64.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Line 2 came from src/model.ts:3:3 and line 6 from src/routes/users.ts:14:7.
std::string usersBundle() {
  const std::string map =
      R"({"version":3,"sources":["../src/model.ts","../src/routes/users.ts"],"names":[],"mappings":";EAEE;;;;ICWI;;;"})";
  return "function user(id) {\n"
         "  return { id, name: 'Ada' };\n"
         "}\n"
         "export default {\n"
         "  fetch(request) {\n"
         "    const id = new URL(request.url).pathname.split('/').pop();\n"
         "    return Response.json(user(id));\n"
         "  },\n"
         "};\n"
         "//# sourceMappingURL=data:application/json;base64," +
         support::base64Encode(map) + "\n";
}

class DevInspect : public e2e::DevProject {
 protected:
  // The inspector's address that dev printed for `api`; empty when it printed none.
  std::string inspectorOf(const std::string& out) const {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\napi \\| Debugger listening on (ws://127\\.0\\.0\\.1:\\d+/[-0-9a-f]+)\n")))
      return {};
    return m[1];
  }

  // The inspector's client (the pinned engine's own WebSocket) on `ws`: a breakpoint at `file`:`line`,
  // a request to the worker, `pauseMs` at the breakpoint, then resumed.
  testutil::ProcessResult debug(const std::string& ws, const std::string& file, int line, int pauseMs) {
    testutil::ProcessOptions o;
    o.timeout = std::chrono::seconds(40);
    const std::string client = (std::filesystem::path(VMR_FIXTURES_DIR) / "inspector" / "client.mjs").string();
    return testutil::runProcess({VMR_TEST_ENGINE, client, ws, std::to_string(appsPort()), "api.production.shop.localhost",
                                 file, std::to_string(line), std::to_string(pauseMs)},
                                o);
  }
};

TEST_F(DevInspect, ABreakpointInAnOriginalSourceHoldsARequestPastItsTimeLimit) {
  write("velmora.yaml",
        "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n"
        "  api:\n    kind: worker\n    main: dist/index.js\n    timeout_ms: 1000\n"
        "  admin:\n    kind: worker\n    main: dist/admin.js\n");
  write("dist/index.js", usersBundle());
  write("dist/admin.js", "export default { fetch() { return new Response('admin'); } };\n");
  start({"--inspect=api"});
  ASSERT_TRUE(printed("Deployment 1 of local succeeded")) << output();

  std::string out = output();
  const std::string ws = inspectorOf(out);
  ASSERT_FALSE(ws.empty()) << out;
  EXPECT_THAT(out, HasSubstr("api | Open in Chromium's address bar to debug: devtools://devtools/bundled/js_app.html?ws=" +
                             ws.substr(5) + "\n"));
  // Only the worker asked for.
  EXPECT_THAT(out, Not(HasSubstr("admin | Debugger")));

  auto r = debug(ws, "src/routes/users.ts", 14, 1500);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("script dist/index.js, src/routes/users.ts:14 is its line 6\n"));
  EXPECT_THAT(r.out, HasSubstr("paused at src/routes/users.ts:14 in fetch, serving /users/42\n"));
  EXPECT_THAT(r.out, HasSubstr("answered 200 {\"id\":\"42\",\"name\":\"Ada\"}\n"));
  EXPECT_EQ(get("/"), "200 {\"id\":\"\",\"name\":\"Ada\"}");
  EXPECT_EQ(stop(), 0);
}

// A TypeScript main needs no map of its own: the debugger is given the file as written, under its
// own name, and a breakpoint by its line stops there; only the worker asked for is inspected.
TEST_F(DevInspect, ATypeScriptMainIsDebuggedInItsOwnLines) {
  manifest("src/api.ts");
  write("src/api.ts",
        "type User = { id: string; name: string };\n"
        "export default {\n"
        "  fetch(request: Request): Response {\n"
        "    const user: User = { id: new URL(request.url).pathname.split('/').pop() ?? '', name: 'Ada' };\n"
        "    return Response.json(user);\n"
        "  },\n"
        "};\n");
  start({"--inspect"});
  ASSERT_TRUE(printed("Deployment 1 of local succeeded")) << output();
  std::string out = output();
  const std::string ws = inspectorOf(out);
  ASSERT_FALSE(ws.empty()) << out;
  auto r = debug(ws, "src/api.ts", 5, 200);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("src/api.ts:5 is its line 5\n"));
  EXPECT_THAT(r.out, HasSubstr("paused at src/api.ts:5 in fetch, serving /users/42\n"));
  EXPECT_THAT(r.out, HasSubstr("answered 200 {\"id\":\"42\",\"name\":\"Ada\"}\n"));
  EXPECT_EQ(stop(), 0);
}

}  // namespace

#endif
