// Stacks: create with the slug rules, list with paging, show with environments.
#include "unit/local/local_fixture.h"

namespace localtest {
namespace {

using StacksTest = LocalService;

TEST_F(StacksTest, CreateValidatesTheSlugAndRefusesRepeats) {
  auto created = post("", json(R"({"name":"shop","repo_url":"https://git.example/shop","default_branch":"trunk"})"));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(textOf(created.at("stack"), "slug"), "shop");
  EXPECT_EQ(textOf(created.at("stack"), "default_branch"), "trunk");
  EXPECT_EQ(textOf(created.at("stack"), "repo_url"), "https://git.example/shop");

  // The name alone makes the conflict: the repeat leaves out the repository and the branch and is
  // still refused.
  auto again = post("", json(R"({"name":"shop"})"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "name_conflict");

  // In order: a capital letter, a leading digit, an underscore, an empty name, and 33 characters,
  // one more than the 32 accepted below.
  for (const std::string& bad : std::vector<std::string>{"Shop", "1shop", "shop_x", "", std::string(33, 'a')}) {
    auto a = post("", support::Object{{"name", bad}});
    EXPECT_EQ(a.status, 422) << bad;
    EXPECT_EQ(a.code(), "invalid_field") << bad;
  }
  EXPECT_EQ(post("", support::Object{{"name", std::string(32, 'a')}}).status, 201);
  // The name "x" is valid, so the refusal comes from repo_url being a number.
  EXPECT_EQ(post("", json(R"({"name":"x","repo_url":5})")).code(), "invalid_field");
}

TEST_F(StacksTest, ListPagesInSlugOrder) {
  // Created out of order, so the sorted answer cannot come from the order of creation.
  for (std::string s : {"cherry", "apple", "banana"}) createStack(s);
  auto first = get("?limit=2");
  ASSERT_EQ(first.status, 200);
  const auto& stacks = first.at("stacks").asArray();
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(textOf(stacks[0], "slug"), "apple");
  EXPECT_EQ(textOf(stacks[1], "slug"), "banana");
  // The last slug of a full page is the cursor. Passing it back as "after" starts behind it, so
  // banana is not repeated on the second page.
  EXPECT_EQ(first.text("next_after"), "banana");

  auto rest = get("?limit=2&after=banana");
  ASSERT_EQ(rest.at("stacks").asArray().size(), 1u);
  EXPECT_EQ(textOf(rest.at("stacks").asArray()[0], "slug"), "cherry");
  // A null cursor tells the caller that no page follows.
  EXPECT_TRUE(rest.at("next_after").isNull());

  // Limits outside the range or not numeric are refused, not replaced by a default.
  EXPECT_EQ(get("?limit=0").code(), "invalid_field");
  EXPECT_EQ(get("?limit=abc").status, 422);
}

TEST_F(StacksTest, ShowListsTheEnvironmentsBesideTheStack) {
  createStack("shop");
  auto empty = get("/shop");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(textOf(empty.at("stack"), "name"), "shop");
  EXPECT_TRUE(empty.at("environments").asArray().empty());

  // Setting a secret is enough to make its environment show up. Staging comes first here, yet the
  // list below is in name order.
  setSecret("shop", "staging", "API_KEY", "x");
  setSecret("shop", "production", "API_KEY", "x");
  auto shown = get("/shop");
  const auto& envs = shown.at("environments").asArray();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(textOf(envs[0], "name"), "production");
  EXPECT_EQ(textOf(envs[1], "name"), "staging");

  auto missing = get("/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code(), "not_found");
}

TEST_F(StacksTest, UnknownPathsAndBadBodiesAnswerWithTheEnvelope) {
  auto unknown = get("/shop/whatever/else");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "not_found");

  // Uses the client directly because the post() helper takes a JSON value and so could not send
  // broken text. Unreadable JSON gives 400, unlike the 422 for readable bodies with bad fields.
  httplib::Headers h{{"Authorization", "Bearer " + token_}};
  auto r = client_->Post("/api/v1/stacks", h, "{not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(textOf(json(r->body), "code"), "invalid_json");
}

}  // namespace
}  // namespace localtest
