// The harness's failure line, and the place of a syntax error read from the engine's own report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/runtime/load_failure.h"

namespace local::runtime {
namespace {

constexpr const char* kModule = "/data/runtime/workers/demo-production-api-3/worker.mjs";
// The harness knows only the file here, with no line or column. Since compile is true, the place
// has to come from the engine's lines on stderr.
constexpr const char* kSyntax =
    R"({"at":"dist/api.js","hint":"","error":"SyntaxError: Unexpected token ')'","compile":true})";

// One failure: the harness's JSON line, what the process wrote to stderr, and the full text
// expected from the two together.
struct Case {
  const char* name;
  const char* json;
  std::vector<std::string> stderrLines;
  std::string text;
};

TEST(LoadFailure, PlacesAndTexts) {
  const std::string url = std::string("file://") + kModule;
  // The line number comes from the header and the column from the caret's position, counted from
  // 1. In the first case 33 blanks stand before the caret, giving column 34; in the second, two
  // tabs and ten blanks give 13. When no header matches, the place stays as the harness gave it,
  // and when the JSON cannot be read a fixed sentence takes its place.
  const std::vector<Case> cases = {
      {"syntax error: line from the header, column from the caret", kSyntax,
       {url + ":3", "    return new Response('broken'));", "                                 ^", "",
        "SyntaxError: Unexpected token ')'"},
       "dist/api.js:3:34: SyntaxError: Unexpected token ')'"},
      {"tabs before the column count one each", kSyntax,
       {url + ":12", "\t\treturn x));", "\t\t          ^", ""},
       "dist/api.js:12:13: SyntaxError: Unexpected token ')'"},
      {"a plain path instead of a URL", kSyntax,
       {std::string(kModule) + ":7", "a b", "  ^"},
       "dist/api.js:7:3: SyntaxError: Unexpected token ')'"},
      {"the repository's file in place of the module's", kSyntax,
       {"dist/api.js:1", "export default { fetch() { return 1; } ;", "                                       ^"},
       "dist/api.js:1:40: SyntaxError: Unexpected token ')'"},
      {"lines before the report are passed over", kSyntax,
       {"(node:1) Warning: something", url + ":2", "}}", "^"},
       "dist/api.js:2:1: SyntaxError: Unexpected token ')'"},
      {"no caret: the line alone", kSyntax, {url + ":4", "x"}, "dist/api.js:4: SyntaxError: Unexpected token ')'"},
      {"another file's report is not the module's", kSyntax,
       {"file:///data/runtime/workers/other/worker.mjs:9", "x", "^"},
       "dist/api.js: SyntaxError: Unexpected token ')'"},
      {"a header with more after the number is not one", kSyntax,
       {url + ":4:2", "x", "^"}, "dist/api.js: SyntaxError: Unexpected token ')'"},
      {"a thrown error keeps the place the harness found",
       R"({"at":"dist/api.js:3:9","hint":"","error":"Error: config is missing","compile":false})",
       {url + ":1", "x", "^"}, "dist/api.js:3:9: Error: config is missing"},
      {"the hint follows as a sentence",
       R"({"at":"dist/api.js:1:1","hint":"Write the worker as an ES module.","error":"ReferenceError: module is not defined"})",
       {}, "dist/api.js:1:1: ReferenceError: module is not defined. Write the worker as an ES module."},
      {"no second full stop",
       R"({"at":"dist/api.js","hint":"Bundle it.","error":"Error: Cannot find module './greet.js'."})", {},
       "dist/api.js: Error: Cannot find module './greet.js'. Bundle it."},
      {"not JSON", "{", {}, "the worker's process said it cannot start, but not why"},
  };
  for (const auto& c : cases) EXPECT_EQ(readLoadFailure(c.json, c.stderrLines, kModule).text(), c.text) << c.name;
}

// A TypeScript main: the engine names the runtime's copy (worker.mts); syntax it cannot erase
// gets what to write instead, and the old advice to compile every TypeScript file is dropped.
TEST(LoadFailure, TypeScriptNamesTheRepositoryFileAndWhatCannotBeErased) {
  constexpr const char* kTsModule = "/worker/worker.mts";
  // Ties the runtime's copy to the repository's file, so that messages name src/api.ts, the path
  // the developer knows.
  const SourcePlaces places(kTsModule, "src/api.ts", "export default {};\n");
  const std::string url = std::string("file://") + kTsModule;
  const std::string compileHint = "Compile TypeScript to JavaScript before deploying, and name the compiled .js file as main.";
  // The parts are pasted in unescaped, so they must hold no double quotes or backslashes. The
  // compile hint goes into every line built here, and its absence from the expected texts shows
  // that it was dropped.
  auto json = [&](const std::string& at, const std::string& error, bool compile) {
    return R"({"at":")" + at + R"(","hint":")" + compileHint + R"(","error":")" + error + R"(","compile":)" +
           (compile ? "true" : "false") + "}";
  };
  const std::vector<Case> cases = {
      {"an enum, the line before shown above the caret",
       "", {url + ":2", "const x: number = 1;", "export enum Colour { Red }", "       ^^^^^^^^^^^^^^^^^^", ""},
       "src/api.ts:2:8: SyntaxError: TypeScript enum is not supported in strip-only mode. Enums cannot be erased; use "
       "a union of string literals or an object with `as const`, or compile it first."},
      {"an ordinary syntax error needs no compiling",
       "", {url + ":1", "let a = );", "        ^"}, "src/api.ts:1:9: SyntaxError: Unexpected token ')'"},
  };
  const std::string errors[] = {"SyntaxError: TypeScript enum is not supported in strip-only mode",
                                "SyntaxError: Unexpected token ')'"};
  // The address of `places` is what turns on the mapping to the repository's file; the calls in
  // the test above leave it out.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(readLoadFailure(json("src/api.ts", errors[i], true), cases[i].stderrLines, kTsModule, &places).text(),
              cases[i].text)
        << cases[i].name;
  // A thrown error placed in the runtime's copy.
  EXPECT_EQ(readLoadFailure(json(url + ":3:9", "Error: at " + url + ":3:9", false), {}, kTsModule, &places).text(),
            "src/api.ts:3:9: Error: at src/api.ts:3:9");
  // A JavaScript main keeps the harness's hint.
  const SourcePlaces js("/worker/worker.mjs", "dist/api.js", "");
  // The places are given here too, but the main is JavaScript, so the hint is kept and follows the
  // error as its own sentence.
  EXPECT_EQ(readLoadFailure(R"({"at":"dist/api.js:1:1","hint":"Bundle it.","error":"Error: x"})", {}, "/worker/worker.mjs", &js).text(),
            "dist/api.js:1:1: Error: x. Bundle it.");
}

// Each message is matched to advice for that one construct, and a syntax error that has nothing to
// do with erasing types gets none.
TEST(LoadFailure, ErasureHints) {
  const std::pair<const char*, const char*> cases[] = {
      {"TypeScript namespace declaration is not supported in strip-only mode", "A namespace that holds code"},
      {"`module` keyword is not supported. Use `namespace` instead.", "A `module` block cannot be erased"},
      {"TypeScript import equals declaration is not supported in strip-only mode", "`import x = require(...)`"},
      {"TypeScript export assignment is not supported in strip-only mode", "`export =` cannot be erased"},
      {"The angle-bracket syntax for type assertions, `<T>expr`, is not supported", "Write `expr as T`"},
      {"Unexpected token ')'", ""},
  };
  // Only the opening words are compared, so the rest of a hint can be reworded freely.
  for (const auto& [error, starts] : cases) EXPECT_TRUE(erasureHint(error).starts_with(starts)) << error;
  // Every string starts with an empty one, so the last case above passes whatever comes back. This
  // line is the one that proves the hint is empty.
  EXPECT_EQ(erasureHint("Unexpected token ')'"), "");
}

}  // namespace
}  // namespace local::runtime
