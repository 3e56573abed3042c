// Tokens: the personal token file, deploy tokens and what each scope, limit, expiry and
// revocation allows.
#include <sys/stat.h>

#include "local/store/db.h"
#include "unit/local/local_fixture.h"

namespace localtest {
namespace {

using AuthTest = LocalService;

TEST_F(AuthTest, PersonalTokenFileIsPrivateAndUniquePerDataDirectory) {
  struct stat st{};
  ASSERT_EQ(::stat(service_->tokenFile().c_str(), &st), 0);
  // st_mode also carries the file type bits, so the mask keeps just the permissions: 0600 lets the
  // owner read and write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Searching backwards from position 0 can match only at the very start, so npos means the token
  // does not begin with "vmr_".
  EXPECT_EQ(token_.rfind("vmr_", 0), std::string::npos) << "must not look like a deploy token";
  EXPECT_GE(token_.size(), 64u);

  testutil::TempDir other("vmr-local-other");
  local::ServiceOptions options;
  // Port 0 lets the system pick a free port, so this second service can run beside the fixture's.
  options.port = 0;
  options.dataDir = other.str();
  auto second = local::Service::start(options);
  ASSERT_TRUE(second.has_value()) << second.error();
  std::string otherToken = testutil::readFile((*second)->tokenFile());
  (*second)->stop();
  // 71 is the length of the made-up token in the next test: 7 characters of "vmrpat_" plus 64.
  // Cutting both texts there keeps a line end in the file from making equal tokens look different.
  EXPECT_NE(otherToken.substr(0, 71), token_.substr(0, 71));

  // The store keeps only a digest: the token text appears nowhere in the database files.
  std::string db = testutil::readFile(dataDir() + "/state.db") +
                   testutil::readFile(dataDir() + "/state.db-wal");
  // Both files are searched because SQLite in WAL mode can hold recent commits in state.db-wal
  // before a checkpoint moves them to state.db.
  EXPECT_EQ(db.find(token_), std::string::npos);
}

TEST_F(AuthTest, BadCredentialsAreRefusedWithTheirCodes) {
  EXPECT_EQ(get("", "").code(), "missing_token");
  EXPECT_EQ(get("", "").status, 401);
  auto wrong = get("", "vmrpat_" + std::string(64, '0'));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code(), "invalid_token");
  // Leaving the token out uses the fixture's own credential, unlike the explicit empty string
  // above, which counts as no token.
  EXPECT_EQ(get("").status, 200);
}

TEST_F(AuthTest, DeployTokenScopesDecideWhatItMayDo) {
  createStack("shop");
  // The second stack must exist, so that the 403 on /other is about the token's stack, and so that
  // a listing of one stack proves filtering.
  createStack("other");
  std::string deployOnly = createToken("shop", R"(["deploy"])");
  std::string readOnly = createToken("shop", R"(["read"])");
  ASSERT_EQ(deployOnly.rfind("vmr_", 0), 0u);

  struct Case {
    std::string what;
    Answer answer;
    int status;
    std::string code;
  };
  support::Json planBody = json(R"({"environment":"production","manifest":{}})");
  // The requests are sent while this array is built, from top to bottom; the loop below only
  // compares the stored answers. An empty code stands for an answer without an error.
  Case cases[] = {
      {"read token shows its stack", get("/shop", readOnly), 200, ""},
      {"read token cannot plan", post("/shop/plan", planBody, readOnly), 403, "token_scope_denied"},
      {"read token cannot set secrets",
       put("/shop/environments/production/secrets/API_KEY", support::Object{{"value", "x"}}, readOnly),
       403, "token_scope_denied"},
      {"deploy token reads deployments", get("/shop/deployments", deployOnly), 200, ""},
      {"deploy token cannot show the stack", get("/shop", deployOnly), 403, "token_scope_denied"},
      {"tokens belong to one stack", get("/other", readOnly), 403, "token_scope_denied"},
      {"stack creation needs the personal token",
       post("", support::Object{{"name", "new"}}, readOnly), 403, "personal_token_required"},
      {"token management needs the personal token", get("/shop/tokens", readOnly), 403,
       "personal_token_required"},
      {"destroy needs the personal token",
       post("/shop/destroy", json(R"({"environment":"production","confirm":"shop-production"})"),
            deployOnly),
       403, "personal_token_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what;
    EXPECT_EQ(c.answer.code(), c.code) << c.what;
  }

  // Listing stacks with a deploy token shows only its own stack.
  auto list = get("", readOnly);
  ASSERT_EQ(list.at("stacks").asArray().size(), 1u);
  EXPECT_EQ(textOf(list.at("stacks").asArray()[0], "slug"), "shop");
}

TEST_F(AuthTest, EnvironmentLimitedTokenStaysInItsEnvironment) {
  createStack("shop");
  // The third argument continues the JSON fields of the token request, hence its leading comma.
  std::string staging = createToken("shop", R"(["secrets","read"])", R"(,"environment":"staging")");
  support::Object value{{"value", "v"}};
  EXPECT_EQ(put("/shop/environments/staging/secrets/API_KEY", value, staging).status, 200);
  // Same token and value as the accepted request, so only the environment in the path can cause
  // the refusal.
  auto other = put("/shop/environments/production/secrets/API_KEY", value, staging);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.code(), "token_scope_denied");
  EXPECT_EQ(get("/shop/environments/production/secrets", staging).status, 403);
}

TEST_F(AuthTest, RevokedAndExpiredTokensStopWorking) {
  createStack("shop");
  std::string revoked = createToken("shop", R"(["read"])");
  std::string expiring = createToken("shop", R"(["read"])", R"(,"expires":"2099-01-01T00:00:00+00:00")");
  ASSERT_EQ(get("/shop", revoked).status, 200);
  ASSERT_EQ(get("/shop", expiring).status, 200);

  // Tokens are listed in creation order: index 0 is the revoked one, index 1 the expiring one.
  auto tokens = get("/shop/tokens");
  ASSERT_EQ(tokens.at("tokens").asArray().size(), 2u);
  const support::Json& first = tokens.at("tokens").asArray()[0];
  EXPECT_EQ(textOf(first, "name"), "ci");
  EXPECT_EQ(textOf(first, "prefix"), revoked.substr(0, 12));
  EXPECT_TRUE(first.find("revoked_at")->isNull());
  EXPECT_EQ(textOf(tokens.at("tokens").asArray()[1], "expires_at"), "2099-01-01T00:00:00Z");
  // The 12-character prefix may appear in the listing, the full token text may not.
  EXPECT_EQ(support::encode(tokens.body).value().find(revoked), std::string::npos);

  auto r = del("/shop/tokens/" + textOf(first, "id"));
  EXPECT_EQ(r.status, 200);
  auto after = get("/shop", revoked);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.code(), "token_revoked");
  // Revoking keeps the row in the list and stamps it; the listing is fetched again because the
  // earlier answer predates the revocation.
  EXPECT_FALSE(textOf(get("/shop/tokens").at("tokens").asArray()[0], "revoked_at").empty());
  EXPECT_EQ(del("/shop/tokens/999").status, 404);

  // Move the second token's expiry into the past behind the service's back.
  {
    auto db = local::store::Db::open(dataDir() + "/state.db");
    ASSERT_TRUE(db.has_value());
    // The API refuses a past expiry, so the row is edited directly. With the first token already
    // revoked, the condition matches just the expiring one.
    ASSERT_TRUE((*db)->execute("UPDATE tokens SET expires_at = 1000 WHERE kind = 'deploy' AND revoked_at IS NULL").has_value());
  }
  auto expired = get("/shop", expiring);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.code(), "token_expired");
}

TEST_F(AuthTest, TokenRequestsAreValidated) {
  createStack("shop");
  struct Case {
    std::string body;
    std::string code;
  };
  Case cases[] = {
      {R"({"name":"ci","scopes":[]})", "invalid_scope"},
      {R"({"name":"ci","scopes":["admin"]})", "invalid_scope"},
      {R"({"scopes":["read"]})", "invalid_field"},
      {R"({"name":"ci","scopes":["read"],"expires":"2001-01-01T00:00:00+00:00"})", "invalid_field"},
      {R"({"name":"ci","scopes":["read"],"expires":"tomorrow"})", "invalid_field"},
      {R"({"name":"ci","scopes":["read"],"environment":"Bad Env"})", "invalid_field"},
  };
  // Problems with the scopes list answer invalid_scope; a missing name, a past or unreadable date
  // and a malformed environment name answer invalid_field.
  for (const auto& c : cases) {
    auto a = post("/shop/tokens", json(c.body));
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.code(), c.code) << c.body;
  }
  auto created = post("/shop/tokens", json(R"({"name":"ci","scopes":["plan","read","plan"]})"));
  ASSERT_EQ(created.status, 201);
  // The repeated "plan" is stored once: three scopes sent, two returned.
  EXPECT_EQ(support::encode(created.at("token").asObject().at("scopes")).value(), R"(["plan","read"])");
}

}  // namespace
}  // namespace localtest
