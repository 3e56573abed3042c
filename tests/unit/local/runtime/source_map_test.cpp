// Source maps read from a worker's code, and places in the code named as the repository does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local/runtime/source_map.h"
#include "local/runtime/source_places.h"
#include "support/base64.h"

namespace local::runtime {
namespace {

// Line 1 from users.ts 1:1; line 2 from users.ts 2:1 and, from column 7, 2:7; line 3 from
// util.ts 15:13; line 4 maps nothing.
constexpr const char* kMap =
    R"({"version":3,"sources":["../src/routes/users.ts","../src/util.ts"],"names":[],)"
    R"("mappings":"AAAA;AACA,MAAM;ACaM;"})";

// Puts a plain JSON map into worker code as an inline base64 comment. The code above the comment
// has the three lines that kMap maps and an empty fourth; a change to their number or order moves
// the places the tests look up.
std::string bundle(const std::string& map) {
  return "a();\nb(); c();\nd();\n\n//# sourceMappingURL=data:application/json;base64," + support::base64Encode(map) + "\n";
}

// Lines and columns count from 1 on both sides. The sources in the map are relative to the code's
// own directory, so "../src/util.ts" seen from dist/index.js is reported as src/util.ts.
TEST(SourceMap, FindsWhereEachPlaceCameFrom) {
  auto map = SourceMap::fromCode(bundle(kMap), "dist/index.js");
  ASSERT_TRUE(map);
  struct Case {
    int line, column;
    std::optional<std::string> place;
  };
  const std::vector<Case> cases = {
      {1, 1, "src/routes/users.ts:1:1"},  {1, 40, "src/routes/users.ts:1:1"},
      {2, 3, "src/routes/users.ts:2:1"},  {2, 7, "src/routes/users.ts:2:7"},
      {2, 90, "src/routes/users.ts:2:7"}, {3, 1, "src/util.ts:15:13"},
      {4, 1, std::nullopt},               {9, 1, std::nullopt},
      {0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // With no mapping the string stays unset, so it compares equal to the nullopt in the table.
    auto p = map->find(c.line, c.column);
    std::optional<std::string> got;
    if (p) got = p->file + ":" + std::to_string(p->line) + ":" + std::to_string(p->column);
    EXPECT_EQ(got, c.place) << c.line << ":" << c.column;
  }
}

TEST(SourceMap, ReadsOnlyAnInlineMapItCanUse) {
  // The same usable map serves the accepted cases and the ones refused for where the comment
  // stands, so those refusals cannot come from the map's content.
  const std::string b64 = support::base64Encode(kMap);
  struct Case {
    const char* name;
    std::string code;
    bool found;
  };
  // In the case of the last comment, a usable map comes first and an unusable one after it. The
  // expected false shows that the reader does not fall back to the earlier one.
  const std::vector<Case> cases = {
      {"charset before base64", "x\n//# sourceMappingURL=data:application/json;charset=utf-8;base64," + b64, true},
      {"the old //@ form", "x\n//@ sourceMappingURL=data:application/json;base64," + b64, true},
      {"percent-encoded", std::string("x\n//# sourceMappingURL=data:application/json,") +
                              R"(%7B%22version%22%3A3%2C%22sources%22%3A%5B%22a.ts%22%5D%2C%22mappings%22%3A%22AAAA%22%7D)",
       true},
      {"a map file is not read here", "x\n//# sourceMappingURL=index.js.map\n", false},
      {"the comment inside a line of code is not one",
       "const s = '//# sourceMappingURL=data:application/json;base64," + b64 + "';\n", false},
      {"the last comment counts", "x\n//# sourceMappingURL=data:application/json;base64," + b64 +
                                      "\n//# sourceMappingURL=data:application/json;base64,e30=\n",
       false},
      {"not version 3", "x\n//# sourceMappingURL=data:application/json;base64," +
                            support::base64Encode(R"({"version":2,"sources":[],"mappings":""})"),
       false},
      {"a source index past the list", "x\n//# sourceMappingURL=data:application/json;base64," +
                                           support::base64Encode(R"({"version":3,"sources":["a"],"mappings":"ACAA"})"),
       false},
      {"not base64 VLQ", "x\n//# sourceMappingURL=data:application/json;base64," +
                             support::base64Encode(R"({"version":3,"sources":["a"],"mappings":"A!AA"})"),
       false},
      {"no comment", "x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceMap::fromCode(c.code, "dist/index.js").has_value(), c.found) << c.name;
}

// The base is a directory ending in a slash, or empty for the repository's root.
TEST(SourceMap, SourcesBecomeRepositoryPaths) {
  struct Case {
    const char *base, *path, *want;
  };
  // From dist/x/, the two ".." of "../../src/./b/../a.ts" take away x and dist, "." vanishes and
  // "b/.." cancels out, which leaves src/a.ts. A ".." with nothing left to take away stays, as in
  // ../outside.ts. A file URL becomes its absolute path without the base, and a webpack URL is
  // left as it is.
  const std::vector<Case> cases = {
      {"dist/", "../src/a.ts", "src/a.ts"},
      {"dist/", "./a.ts", "dist/a.ts"},
      {"dist/x/", "../../src/./b/../a.ts", "src/a.ts"},
      {"", "src//a.ts", "src/a.ts"},
      {"", "../outside.ts", "../outside.ts"},
      {"dist/", "file:///home/me/src/a.ts", "/home/me/src/a.ts"},
      {"dist/", "webpack://app/./src/a.ts", "webpack://app/./src/a.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(repositoryPath(c.base, c.path), c.want) << c.base << c.path;
  // sourceRoot is put before each source.
  auto map = SourceMap::fromJson(R"({"version":3,"sourceRoot":"../src","sources":["a.ts"],"mappings":"AAAA"})",
                                 "dist/index.js");
  // "../src" and "a.ts" join to "../src/a.ts", which seen from dist/ is src/a.ts.
  ASSERT_TRUE(map);
  EXPECT_EQ(map->find(1, 1)->file, "src/a.ts");
}

TEST(SourcePlaces, NamesPlacesAsTheRepositoryDoes) {
  // The first argument is the path the code runs under and the second its name in the repository;
  // text may use either. This code carries a map, so its places lead on to the sources.
  const SourcePlaces mapped("/worker/worker.mjs", "dist/index.js", bundle(kMap));
  // Without a map only the file's name changes, and line and column stay as they were.
  const SourcePlaces plain("/worker/worker.mts", "src/api.ts", "export default {};\n");
  struct Case {
    const SourcePlaces& places;
    const char *in, *out;
  };
  // A name counts only when it stands alone and a line number follows, so xdist/index.js:2:7 and
  // dist/index.js:x stay. A place without a column is answered without one: dist/index.js:3
  // becomes src/util.ts:15, not 15:13. A place the map does not cover keeps its text.
  const std::vector<Case> cases = {
      {mapped, "    at f (dist/index.js:2:7)", "    at f (src/routes/users.ts:2:7)"},
      {mapped, "    at file:///worker/worker.mjs:3:1", "    at src/util.ts:15:13"},
      {mapped, "    at /worker/worker.mjs:1:5", "    at src/routes/users.ts:1:1"},
      {mapped, "dist/index.js:2:7 then dist/index.js:3:2", "src/routes/users.ts:2:7 then src/util.ts:15:13"},
      {mapped, "a line the map says nothing of: dist/index.js:4:1", "a line the map says nothing of: dist/index.js:4:1"},
      {mapped, "a line alone: dist/index.js:3", "a line alone: src/util.ts:15"},
      {mapped, "another file: xdist/index.js:2:7, mydist/index.js:2:7", "another file: xdist/index.js:2:7, mydist/index.js:2:7"},
      {mapped, "no place: dist/index.js and dist/index.js:x", "no place: dist/index.js and dist/index.js:x"},
      {plain, "    at f (file:///worker/worker.mts:3:9)", "    at f (src/api.ts:3:9)"},
      {plain, "    at src/api.ts:3:9", "    at src/api.ts:3:9"},
      {plain, "Error: boom", "Error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.places.rewrite(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace local::runtime
