// The pieces that read deployments and events out of service answers, and the end of a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "cli/commands/wait.h"
#include "cli_test_util.h"
#include "support/fake_service.h"

namespace cli {
namespace {

using support::Array;
using support::Json;
using support::Number;
using support::Object;

// The parse result is dereferenced without a check, so the text passed in has to be valid JSON.
Json parse(std::string_view text) { return *support::parseJson(text); }

TEST(EventSeq, ReadsDecimalIntegersOnly) {
  struct Case {
    const char* json;
    std::int64_t want;
  };
  // A sequence number counts when it is a whole decimal that fits 64 bits, written as a number or
  // as text; anything else gives 0. The spelling decides, not the value: 1e3 equals 1000 and still
  // gives 0. The lowest 64-bit value is read, while one past the highest is refused rather than
  // wrapped.
  const Case cases[] = {
      {R"({"seq": 17})", 17},
      {R"({"seq": "42"})", 42},
      {R"({"seq": "-3"})", -3},
      {R"({"seq": "+8"})", 8},
      {R"({"seq": -9223372036854775808})", INT64_MIN},
      {R"({"seq": 9223372036854775808})", 0},  // does not fit
      {R"({"seq": 1.5})", 0},
      {R"({"seq": 1e3})", 0},
      {R"({"seq": "12a"})", 0},
      {R"({"seq": ""})", 0},
      {R"({"seq": "-"})", 0},
      {R"({"seq": " 5"})", 0},
      {R"({"seq": true})", 0},
      {R"({"seq": null})", 0},
      {R"({"seq": [1]})", 0},
      {R"({})", 0},
  };
  // The parsed object is a temporary that lives to the end of this statement, so the pointer from
  // find still holds while eventSeq reads it. For `{}` that pointer is null, and the answer is 0.
  for (const auto& c : cases) EXPECT_EQ(eventSeq(parse(c.json).find("seq")), c.want) << c.json;
}

TEST(ScalarString, TextNumbersAndGenericForms) {
  EXPECT_EQ(scalarString(nullptr), "");
  // A null on its own becomes empty text, but inside a list or map it shows as `<nil>`. Numbers
  // keep their spelling, so 1.50 does not shrink to 1.5, and map keys come out sorted.
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},        {R"("57")", "57"},       {"57", "57"},
      {"1.50", "1.50"},    {"true", "true"},        {"false", "false"},
      {"[1, \"a\"]", "[1 a]"}, {R"({"b": null, "a": 1})", "map[a:1 b:<nil>]"},
  };
  for (const auto& [json, want] : cases) {
    Json v = parse(json);
    EXPECT_EQ(scalarString(&v), want) << json;
  }
}

TEST(DeploymentFromPayload, FindsTheDeploymentInEveryShape) {
  struct Case {
    const char* answer;
    const char* deployment;  // nullptr: no deployment
    const char* id;
  };
  // A filled "deployment" object wins over the answer around it, so the first case yields 57 and
  // not 1. An empty one is passed over and the whole answer is taken, provided it has an id;
  // "deployment_id" serves too and is then copied into "id". A nested deployment without an id is
  // still accepted, with an empty id.
  const Case cases[] = {
      {R"({"deployment": {"id": 57, "status": "running"}, "id": 1})",
       R"({"id": 57, "status": "running"})", "57"},
      {R"({"deployment": {}, "id": "9", "status": "queued"})",
       R"({"deployment": {}, "id": "9", "status": "queued"})", "9"},
      {R"({"deployment_id": 7, "status": "queued"})",
       R"({"deployment_id": 7, "id": 7, "status": "queued"})", "7"},
      {R"({"deployment": {"status": "queued"}})", R"({"status": "queued"})", ""},
      {R"({"id": null, "deployment_id": null})", nullptr, ""},
      {R"({"deployment": [1], "status": "queued"})", nullptr, ""},
      {R"([{"id": 1}])", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto found = deploymentFromPayload(parse(c.answer));
    if (!c.deployment) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), Failure(api::Error{0, "invalid_response",
                                                  "The API did not return a deployment.", {}}));
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Json(found->deployment), parse(c.deployment));
    EXPECT_EQ(found->id, c.id);
  }
}

TEST(EnvironmentOf, PrefersEnvironmentThenNameThenSlugThenAlternatives) {
  // A text or object under "environment" ends the search even when it yields nothing: `{"id": 3}`
  // gives "" although "environment_name" is set. A value of another type, such as 3, is passed
  // over, and so is an empty "environment_name".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"environment": "staging", "environment_name": "x"})", "staging"},
      {R"({"environment": "", "environment_name": "x"})", ""},
      {R"({"environment": {"name": "prod", "slug": "p"}})", "prod"},
      {R"({"environment": {"name": "", "slug": "p"}})", "p"},
      {R"({"environment": {"id": 3}, "environment_name": "x"})", ""},
      {R"({"environment": 3, "environment_name": "named", "env": "e"})", "named"},
      {R"({"environment_name": "", "env": "e"})", "e"},
      {R"({})", ""},
  };
  for (const auto& [json, want] : cases)
    EXPECT_EQ(environmentOf(parse(json).asObject()), want) << json;
}

TEST(PrintEvent, ColumnsAndCleaning) {
  Streams s;
  s.o.quiet = true;  // events are the result, not progress
  // The sequence number is right-aligned to four columns and the level padded to seven, each
  // followed by two blanks. Longer values push the line out instead of being cut. Padding counts
  // characters, not bytes: the three-byte replacement mark gets six blanks of padding plus the two
  // of the gap.
  for (const char* e : {R"({"seq": 7, "level": "warn", "message": "a\tb"})",
                        R"({"message": "no seq"})",
                        R"({"seq": "123456", "level": "critical!", "message": "long"})",
                        R"({"seq": {"x": "\u001b"}, "level": "\u009b", "message": "\u0007bell"})"})
    printEvent(s.o, parse(e).asObject());
  // The last literal is split before "bell" because b and e are hex digits and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(s.out.str(),
            "   7  warn     a\tb\n"
            "   -  info     no seq\n"
            "123456  critical!  long\n"
            "map[x:\xEF\xBF\xBD]  \xEF\xBF\xBD        \xEF\xBF\xBD" "bell\n");
}

// A deployment that never finishes, to see where the wait gives up.
class WaitLimit : public ::testing::Test {
 protected:
  // Each poll gets the same running status and the same event with seq 1, so a repeated event line
  // in the output would mean the wait had lost track of what it printed.
  WaitLimit() {
    service.reply("GET", "/api/v1/stacks/shop/deployments/5", 200,
                  R"({"deployment": {"id": 5, "status": "running"}})");
    service.reply("GET", "/api/v1/stacks/shop/deployments/5/events", 200,
                  R"([{"seq": 1, "message": "started"}])");
  }
  // The path is compared whole, which keeps the requests for /events out of the count.
  std::size_t polls() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == "/api/v1/stacks/shop/deployments/5";
    return n;
  }

  // The service comes before the client because the client's initializer asks it for its address.
  testutil::FakeService service;
  api::Client client{service.origin(), "token", "1.0.5"};
  support::Context ctx;
  Streams s;
};

TEST_F(WaitLimit, TimesOutAfterTheLastPollWithExitThree) {
  // A limit of zero still allows one full round: the status is polled and its event printed before
  // the wait gives up.
  auto status = waitFor(ctx, s.o, client, "shop", "5", std::chrono::nanoseconds(0));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), Failure(CliError{"Timed out waiting for deployment 5.", 3}));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(s.out.str(), "   1  info     started\n");
}

TEST_F(WaitLimit, ShortensTheLastSleepToMeetTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto status = waitFor(ctx, s.o, client, "shop", "5", std::chrono::milliseconds(1600));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), Failure(CliError{"Timed out waiting for deployment 5.", 3}));
  // Polls at 0 s, 1 s and at the deadline rather than at 3 s (the deadline leaves a loaded
  // machine 600 ms for the second poll).
  EXPECT_EQ(polls(), 3u);
  // A second pause of the full 2 s would end at 3 s, so staying under 2.9 s shows that it was cut
  // to about 600 ms.
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(s.out.str(), "   1  info     started\n");
}

// The context is cancelled before the wait begins. The result must be Interrupted and not the
// timeout error, and the 20-minute limit makes sure the deadline cannot be what ends it.
TEST_F(WaitLimit, CancelledContextEndsTheWait) {
  ctx.cancel();
  auto status = waitFor(ctx, s.o, client, "shop", "5", std::chrono::minutes(20));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), Failure(support::Interrupted{}));
}

}  // namespace
}  // namespace cli
