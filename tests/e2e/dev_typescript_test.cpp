// What `vmr-local dev` does with a worker's code as people write it: a TypeScript main loads with
// its types erased, syntax that cannot be erased is refused at its file:line:column with what to
// write instead, and a bundle's inline source map makes stacks and the load check name the
// original sources.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/dev_fixture.h"
#include "support/base64.h"

namespace {

using ::testing::HasSubstr;

using DevCode = e2e::DevProject;

TEST_F(DevCode, TypeScriptLoadsWithItsTypesErasedAndWhatCannotBeErasedIsPlaced) {
  manifest("src/api.ts");
  write("src/api.ts",
        "type Greeting = { text: string };\n"
        "interface Env { readonly NAME?: string }\n"
        "const greeting: Greeting = { text: 'typed' } satisfies Greeting;\n"
        "export default {\n"
        "  fetch(request: Request, env: Env): Response {\n"
        "    const url = new URL(request.url) as URL;\n"
        "    if (url.pathname === '/throw') throw new Error('thrown ' + greeting.text);\n"
        "    return new Response(greeting.text);\n"
        "  },\n"
        "};\n");
  start();
  ASSERT_TRUE(printed("Deployment 1 of local succeeded")) << output();
  ASSERT_TRUE(e2e::eventually([&] { return get() == "200 typed"; })) << get();

  // An uncaught error names the TypeScript file, not the runtime's copy of it.
  EXPECT_EQ(get("/throw").substr(0, 3), "500");
  ASSERT_TRUE(printed("(src/api.ts:7:42)")) << output();
  EXPECT_THAT(output(), ::testing::Not(HasSubstr("worker.mts")));

  // An enum cannot be erased: refused at its place, with what to write instead; the typed
  // version keeps serving.
  write("src/api.ts",
        "const greeting: string = 'typed';\n"
        "export enum Colour { Red, Green }\n"
        "export default { fetch(): Response { return new Response(greeting); } };\n");
  ASSERT_TRUE(printed("Worker 'api' cannot start: src/api.ts:2:8: SyntaxError: TypeScript enum is not supported in "
                      "strip-only mode. Enums cannot be erased; use a union of string literals or an object with "
                      "`as const`, or compile it first."))
      << output();
  EXPECT_EQ(get(), "200 typed");

  // A parameter property neither; an ordinary syntax error in TypeScript gets no advice to compile.
  write("src/api.ts", "class Box { constructor(private size: number) {} }\nexport default { fetch() { return new Response('x'); } };\n");
  ASSERT_TRUE(printed("src/api.ts:1:33: SyntaxError: TypeScript parameter property is not supported in strip-only "
                      "mode. Parameter properties cannot be erased"))
      << output();
  write("src/api.ts", "const n: number = 1;\nexport default { fetch() { return new Response('x')); } };\n");
  ASSERT_TRUE(printed("Worker 'api' cannot start: src/api.ts:2:")) << output();
  std::string out = output();
  std::string last = out.substr(out.rfind("Worker 'api' cannot start: src/api.ts:2:"));
  EXPECT_THAT(last.substr(0, last.find('\n')), ::testing::Not(HasSubstr("Compile")));

  // A TypeScript module that throws as it loads is placed in its own file.
  write("src/api.ts", "const n: number = 1;\nif (n > 0)\n  throw new Error('no config');\nexport default {};\n");
  ASSERT_TRUE(printed("Worker 'api' cannot start: src/api.ts:3:9: Error: no config")) << output();
  EXPECT_EQ(stop(), 0);
}

// The bundle as a bundler writes it: code of its own lines, and the map from each line to the
// original source. Line 2 of `dist/index.js` came from line 14, column 7 of
// src/routes/users.ts, line 3 from line 3, column 9 of src/config.ts.
std::string bundle(const std::string& line2, const std::string& line3) {
  const std::string map =
      R"({"version":3,"sources":["../src/routes/users.ts","../src/config.ts"],"names":[],"mappings":"AAAA;AAaM;ACXE"})";
  return "export default {\n" + line2 + "\n" + line3 + "\n};\n//# sourceMappingURL=data:application/json;base64," +
         support::base64Encode(map) + "\n";
}

TEST_F(DevCode, AnInlineSourceMapNamesTheOriginalSources) {
  manifest("dist/index.js");
  write("dist/index.js", bundle("  fetch() { return users(); },", "};function users() { throw new Error('no users'); "));
  start();
  ASSERT_TRUE(printed("Deployment 1 of local succeeded")) << output();
  ASSERT_TRUE(e2e::eventually([&] { return get().substr(0, 3) == "500"; })) << get();
  // Both frames of the stack, each in the file it came from.
  ASSERT_TRUE(printed("api |     at users (src/config.ts:3:9)")) << output();
  EXPECT_THAT(output(), HasSubstr("api |     at Object.fetch (src/routes/users.ts:14:7)"));

  // A module that throws as it loads: the load check names the original place.
  write("dist/index.js", bundle("  fetch() { return new Response('x'); },", "  x: (() => { throw new Error('config is missing'); })(),"));
  ASSERT_TRUE(printed("Worker 'api' cannot start: src/config.ts:3:9: Error: config is missing")) << output();
  // A syntax error in the bundle too.
  write("dist/index.js", bundle("  fetch() { return new Response('x'); },", "  x: 1)"));
  ASSERT_TRUE(printed("Worker 'api' cannot start: src/config.ts:3:9: SyntaxError:")) << output();
  EXPECT_EQ(stop(), 0);
}

}  // namespace

#endif
