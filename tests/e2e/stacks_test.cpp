// `vmr stack list|create|show` run as the real binary against a scripted service on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

using support::Json;

// Runs the stack commands through a small helper that starts the binary against a FakeService, and
// compares output, exit codes and recorded requests. Each test scripts an answer with reply, calls
// vmr, then checks the result; the newest matching registration wins, so a test can change the
// answer between runs. Many cases feed unusual answer shapes to pin down which field is shown and
// what stands in for a missing one. The home folder and the request log are shared by the runs of
// one test and are new for the next.
class Stacks : public ::testing::Test {
 protected:
  // The origin is passed as --base-url ahead of the subcommand, and the matching variable is unset
  // so an inherited value plays no part. Without a token the variable is removed altogether, not
  // set to blank, so a token from the developer's shell cannot leak in.
  testutil::ProcessResult vmr(std::vector<std::string> args, bool withToken = true) {
    args.insert(args.begin(), {VMR_BINARY, "--base-url", service.origin()});
    testutil::ProcessOptions opts;
    opts.env["HOME"] = home.str();
    opts.unsetEnv = {"VELMORA_BASE_URL"};
    if (withToken) opts.env["VELMORA_TOKEN"] = "tok-1";
    else opts.unsetEnv.push_back("VELMORA_TOKEN");
    return testutil::runProcess(args, opts);
  }

  // Bad JSON is recorded as a failure without stopping the test; the caller gets a default Json
  // and its own comparison still runs.
  static Json parse(const std::string& text) {
    auto v = support::parseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Json());
  }

  testutil::TempDir home{"vmr-home"};
  testutil::FakeService service;
};

// shop shows that default_branch beats branch, and blog that a default_branch which is not text
// (7) gives way to branch. bare has nothing but a slug, so its other cells become dashes, and the
// string entry yields no table row.
const std::string kStackList = R"([
  {"slug": "shop", "name": "Shop", "default_branch": "main", "branch": "ignored",
   "repo_url": "https://git.example/shop"},
  "not an object",
  {"slug": "blog", "name": "Blog\u001b[2J", "branch": "trunk", "default_branch": 7},
  {"slug": "bare"}
])";

// Widths count bytes; the escape character shows as U+FFFD (three bytes).
const std::string kStackTable =
    "SLUG  NAME        BRANCH  REPOSITORY\n"
    "----  ----------  ------  ------------------------\n"
    "shop  Shop        main    https://git.example/shop\n"
    "blog  Blog\xef\xbf\xbd[2J  trunk   -\n"
    "bare  -           -       -\n";

TEST_F(Stacks, ListTableFromEitherShape) {
  // The second answer wraps the same array under "stacks" and adds "next"; the table must not
  // change and no second page may be fetched.
  for (const std::string& answer : {kStackList, R"({"stacks": )" + kStackList + R"(, "next": "x"})"}) {
    service.reply("GET", "/api/v1/stacks", 200, answer);
    auto r = vmr({"stack", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // blog's name cell is 4 + 3 + 3 = 10 bytes, which is why the NAME column has ten dashes.
    EXPECT_EQ(r.out, kStackTable) << answer;
  }
  // One page only, whatever the answer says about more.
  ASSERT_EQ(service.count(), 2u);
  for (const auto& req : service.requests()) {
    EXPECT_EQ(req.method, "GET");
    // target includes the query, which path would not show, so this pins the page size as well.
    EXPECT_EQ(req.target, "/api/v1/stacks?limit=50");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
  }
}

TEST_F(Stacks, ListEmptyAndJson) {
  // An array under "data" is not picked up: the answer counts as an empty list although it holds
  // an entry.
  service.reply("GET", "/api/v1/stacks", 200, R"({"data": [{"slug": "hidden"}]})");
  auto empty = vmr({"stack", "list"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "No stacks yet.\n");
  auto quiet = vmr({"stack", "list", "-q"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  auto json = vmr({"stack", "list", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out, "[]\n");

  // JSON output unwraps the "stacks" array but keeps its elements, even the bare string. Keys come
  // out sorted and 1.50 keeps its trailing zero.
  service.reply("GET", "/api/v1/stacks", 200, R"({"stacks": [{"slug": "a", "n": 1.50}, "x"]})");
  auto list = vmr({"stack", "list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "[\n  {\n    \"n\": 1.50,\n    \"slug\": \"a\"\n  },\n  \"x\"\n]\n");
}

TEST_F(Stacks, CreateSendsOnlyWhatWasGiven) {
  service.reply("POST", "/api/v1/stacks", 201, R"({"stack": {"slug": "my-app", "name": "My App"}})");
  // The name travels with its outer blanks, as the first body check below shows, and the slug
  // printed is the one from the answer.
  auto bare = vmr({"stack", "create", " My App "});
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(bare.out, "Created stack my-app.\n");

  auto full = vmr({"stack", "create", "My App", "--repo-url", "https://git.example/app", "--branch", "dev"});
  ASSERT_EQ(full.exitCode, 0) << full.err;

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/stacks");
  // Whole objects are compared, so an extra repo_url or default_branch in the first body would
  // fail. In the second, --branch is sent as default_branch.
  EXPECT_EQ(parse(reqs[0].body), Json(support::Object{{"name", Json(" My App ")}}));
  EXPECT_EQ(parse(reqs[1].body), Json(support::Object{{"name", Json("My App")},
                                                      {"repo_url", Json("https://git.example/app")},
                                                      {"default_branch", Json("dev")}}));
}

TEST_F(Stacks, CreateAnswerShapes) {
  struct Case {
    std::string answer, out;
  };
  // The label is looked up in order: slug inside "stack", slug outside it, then name, then a dash.
  // An empty "stack" object does not block the outer slug, and even an array answer still exits
  // with 0.
  const std::vector<Case> cases = {
      {R"({"stack": {"slug": "nested"}, "slug": "outer"})", "Created stack nested.\n"},
      {R"({"stack": {}, "slug": "outer"})", "Created stack outer.\n"},
      {R"({"name": "Only Name"})", "Created stack Only Name.\n"},
      {R"({"id": 5})", "Created stack -.\n"},
      {R"([1, 2])", "Created stack -.\n"},
  };
  for (const auto& c : cases) {
    service.reply("POST", "/api/v1/stacks", 201, c.answer);
    auto r = vmr({"stack", "create", "x"});
    EXPECT_EQ(r.exitCode, 0) << c.answer << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer;
  }

  service.reply("POST", "/api/v1/stacks", 201, R"({"stack": {"slug": "s"}, "extra": true})");
  auto json = vmr({"stack", "create", "x", "--json"});
  EXPECT_EQ(json.out, "{\n  \"extra\": true,\n  \"stack\": {\n    \"slug\": \"s\"\n  }\n}\n");

  // A 409 ends with exit code 3, whereas the 404 in the Show test ends with 2.
  service.reply("POST", "/api/v1/stacks", 409, R"({"code": "name_conflict", "message": "That name is taken."})");
  auto taken = vmr({"stack", "create", "x"});
  EXPECT_EQ(taken.exitCode, 3);
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "error: That name is taken. (name_conflict)\n");
}

TEST_F(Stacks, Show) {
  struct Case {
    std::string name, answer, out;
  };
  // In the first case the outer environments win over the nested one. Its entries give production
  // by name, staging by slug, and qa because an empty name falls back to the slug; {}, "text" and
  // the numeric name are skipped. When a "stack" object is present, environments found inside it
  // alone are not shown, but a bare stack's own list is.
  const std::vector<Case> cases = {
      {"environments beside the stack",
       R"({"stack": {"name": "Shop", "slug": "shop", "repo_url": "https://git.example/shop",
                     "branch": "dev", "environments": [{"name": "nested"}]},
           "environments": [{"name": "production"}, {"slug": "staging"}, {"name": "", "slug": "qa"},
                            {}, "text", {"name": 5}]})",
       "Name: Shop\nSlug: shop\nRepository: https://git.example/shop\nBranch: dev\n"
       "Environments: production, staging, qa\n"},
      {"environments only inside the stack",
       R"({"stack": {"slug": "shop", "default_branch": "main", "environments": [{"name": "p"}]}})",
       "Name: -\nSlug: shop\nRepository: -\nBranch: main\nEnvironments: -\n"},
      {"bare stack", R"({"slug": "blog", "name": "Blog", "environments": [{"name": "production"}]})",
       "Name: Blog\nSlug: blog\nRepository: -\nBranch: -\nEnvironments: production\n"},
      {"nothing", "[]", "Name: -\nSlug: -\nRepository: -\nBranch: -\nEnvironments: -\n"},
  };
  for (const auto& c : cases) {
    service.reply("GET", "/api/v1/stacks/shop", 200, c.answer);
    // -q does not silence the details, since they are the result that was asked for.
    auto r = vmr({"stack", "show", "shop", "-q"});
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }

  service.reply("GET", "/api/v1/stacks/shop", 200, R"({"slug": "shop", "environments": []})");
  auto json = vmr({"stack", "show", "shop", "--json"});
  EXPECT_EQ(json.out, "{\n  \"environments\": [],\n  \"slug\": \"shop\"\n}\n");

  // No route matches gone, so the message comes from FakeService's built-in 404, and the request
  // is logged all the same.
  auto missing = vmr({"stack", "show", "gone"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "error: No such endpoint. (not_found)\n");
  EXPECT_EQ(service.requests().back().path, "/api/v1/stacks/gone");
}

TEST_F(Stacks, TokenRequiredBeforeAnyRequest) {
  for (std::vector<std::string> args : {std::vector<std::string>{"stack", "list"},
                                        std::vector<std::string>{"stack", "create", "x"},
                                        std::vector<std::string>{"stack", "show", "x"}}) {
    auto r = vmr(args, false);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "error: Authentication required. Run `vmr login` or set VELMORA_TOKEN.\n");
  }
  // The log covers all three commands, so none of them contacted the service before failing.
  EXPECT_EQ(service.count(), 0u);
}

}  // namespace
