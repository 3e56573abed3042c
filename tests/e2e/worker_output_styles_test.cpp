// A worker's coloured output line as each reader gets it: the output API with its colour and
// style sequences as written and the line marked `styled`, vmr-local's log without them; other
// control sequences reach neither.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"
#include "support/test_util.h"

namespace {

// A request logger's line, a plain one, and an error that tries to set the window's title.
constexpr const char* kLogger = R"js(
export default {
  fetch(request) {
    console.log('GET /up \x1b[32m200\x1b[0m 1 ms\x1b[2K');
    console.log('plain line');
    console.error('\x1b]0;owned\x07\x1b[1;31mfailed\x1b[0m\x1b[3A');
    return new Response('up');
  },
};
)js";

class WorkerOutputStylesTest : public e2e::RuntimeService {};

TEST_F(WorkerOutputStylesTest, TheOutputApiKeepsColoursAndTheLogDropsThem) {
  ASSERT_NO_FATAL_FAILURE(createStack());
  ASSERT_GT(deploy(R"({"version": 1, "stack": "demo", "environments": {"production": {}},
    "resources": {"api": {"kind": "worker", "main": "api.mjs"}}})",
                   {{"api", kLogger}}),
            0);
  ASSERT_TRUE(eventually([&] { return call(builtinHost("api"), "/up").status == 200; }));

  // text -> [styled member present, its value]
  std::map<std::string, std::pair<bool, bool>> lines;
  ASSERT_TRUE(eventually([&] {
    auto page = e2e::parseJson(api("GET", "/api/v1/stacks/demo/environments/production/workers/api/output").body);
    const support::Json* all = page.find("lines");
    if (!all || !all->isArray()) return false;
    lines.clear();
    for (const auto& l : all->asArray()) {
      const support::Json* styled = l.find("styled");
      lines[e2e::requiredText(l, {"text"})] = {styled != nullptr, styled && styled->isBool() && styled->asBool()};
    }
    return lines.size() >= 3;
  }));
  using Mark = std::pair<bool, bool>;
  EXPECT_EQ(lines["GET /up \x1b[32m200\x1b[0m 1 ms"], Mark(true, true));
  EXPECT_EQ(lines["\x1b[1;31mfailed\x1b[0m"], Mark(true, true));
  ASSERT_TRUE(lines.contains("plain line"));
  EXPECT_EQ(lines["plain line"], Mark(false, false)) << "a plain line carries no mark";

  ASSERT_TRUE(eventually([&] {
    return testutil::readFile(logFile()).find("[demo/production/api] failed") != std::string::npos;
  }));
  std::string log = testutil::readFile(logFile());
  EXPECT_THAT(log, ::testing::HasSubstr("[demo/production/api] GET /up 200 1 ms\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("\x1b")));
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
