// Deployments: running to completion with events, idempotency, the branch check, rollback,
// destroy, secrets that never come back, and state that survives a restart.
#include <future>
#include <set>

#include "unit/local/local_fixture.h"
#include "support/sha256.h"

namespace localtest {
namespace {

// Runs deployments against a live local service over its HTTP API and checks what a client can
// observe afterwards. A typical test posts a body built by deployBody, takes the id from the
// answer, blocks in waitFor until that deployment has ended, and only then reads its record, its
// events or a new plan. Tests start with the stack "shop" and one secret, API_KEY, set for
// production alone, and several expected counts and refusals rest on exactly that state. Refusals
// are checked by status, error code or the path in the details, often followed by a look that
// nothing was recorded.
class DeployTest : public LocalService {
 protected:
  void SetUp() override {
    LocalService::SetUp();
    createStack("shop");
    setSecret("shop", "production", "API_KEY", "k");
  }

  std::vector<std::string> messages(const std::string& id, const std::string& query = "") {
    std::vector<std::string> out;
    // The query is appended as it stands, so a caller that passes one must include the leading
    // "?". Texts keep the order of the answer, which is what lets a test treat back() as the final
    // event.
    auto a = get("/shop/deployments/" + id + "/events" + query);
    for (const auto& e : a.at("events").asArray()) out.push_back(textOf(e, "message"));
    return out;
  }
};

TEST_F(DeployTest, DeploymentRunsToSucceededWithOrderedEvents) {
  auto created = post("/shop/deployments", deployBody(sampleManifest()));
  ASSERT_EQ(created.status, 201) << support::encode(created.body).value_or("");
  std::string id = textOf(created.at("deployment"), "id");
  // This reads the creation answer, not a fresh GET, so the check cannot race with the deployment
  // starting to run.
  EXPECT_EQ(textOf(created.at("deployment"), "status"), "queued");
  ASSERT_EQ(waitFor(id), "succeeded");

  auto shown = get("/shop/deployments/" + id).at("deployment");
  EXPECT_EQ(textOf(shown, "environment"), "production");
  EXPECT_EQ(textOf(shown, "commit_sha"), "0123456789abcdef");
  EXPECT_EQ(textOf(shown, "ref"), "main");
  EXPECT_FALSE(textOf(shown, "started_at").empty());
  EXPECT_FALSE(textOf(shown, "finished_at").empty());

  auto all = get("/shop/deployments/" + id + "/events");
  const auto& events = all.at("events").asArray();
  // Five is also what the paging check below needs: after_seq=2 with limit=2 must have events 3
  // and 4 to return and a fifth to leave out.
  ASSERT_GE(events.size(), 5u);
  // Starting from 0 makes the loop demand that numbering begins at 1 and has no gaps or repeats.
  // When it ends, last holds the highest sequence number, used below to ask for events past the
  // end.
  std::int64_t last = 0;
  for (const auto& e : events) {
    std::int64_t seq = std::stoll(textOf(e, "seq"));
    EXPECT_EQ(seq, last + 1);
    last = seq;
  }
  std::vector<std::string> text = messages(id);
  EXPECT_NE(std::find(text.begin(), text.end(), "Created worker api (new resource)."), text.end());
  EXPECT_NE(std::find(text.begin(), text.end(), "Created database db (new resource)."), text.end());
  EXPECT_EQ(text.back(), "Deployment " + id + " succeeded.");

  // Paging: only events after the given sequence number, at most `limit`, ascending.
  auto page = get("/shop/deployments/" + id + "/events?after_seq=2&limit=2");
  ASSERT_EQ(page.at("events").asArray().size(), 2u);
  EXPECT_EQ(textOf(page.at("events").asArray()[0], "seq"), "3");
  EXPECT_EQ(textOf(page.at("events").asArray()[1], "seq"), "4");
  EXPECT_TRUE(get("/shop/deployments/" + id + "/events?after_seq=" + std::to_string(last))
                  .at("events").asArray().empty());

  auto latest = get("/shop/deployments?environment=production&limit=1");
  ASSERT_EQ(latest.at("deployments").asArray().size(), 1u);
  EXPECT_EQ(textOf(latest.at("deployments").asArray()[0], "id"), id);
  // An environment without deployments gives an empty list, not an error.
  EXPECT_TRUE(get("/shop/deployments?environment=staging&limit=1").at("deployments").asArray().empty());
  EXPECT_EQ(get("/shop/deployments/999").status, 404);
  // An id that is not a number is answered like an unknown one, with 404 and not a validation
  // error.
  EXPECT_EQ(get("/shop/deployments/abc").status, 404);
}

TEST_F(DeployTest, DeploymentsOfOneEnvironmentRunOneAfterAnother) {
  std::string first = deploy(deployBody(sampleManifest(), "production", "main", "export default 1;"));
  // Posted without waiting for the first, so the service has to do the ordering itself.
  std::string second = deploy(deployBody(sampleManifest(), "production", "main", "export default 2;"));
  // The later one is awaited first: once it has succeeded, the first should already be finished,
  // and the timestamps below confirm it.
  ASSERT_EQ(waitFor(second), "succeeded");
  ASSERT_EQ(waitFor(first), "succeeded");
  auto a = get("/shop/deployments/" + first).at("deployment");
  auto b = get("/shop/deployments/" + second).at("deployment");
  // The times are compared as text, which holds as long as both use one format that sorts by time.
  // Equal values pass, since the second may start within the same tick in which the first ends.
  EXPECT_LE(textOf(a, "finished_at"), textOf(b, "started_at"));
  // The second was planned against what the first left behind.
  std::vector<std::string> text = messages(second);
  // Planned against an empty environment, both resources would read "Created ... (new resource)",
  // as in the first test. "Updated" and "Kept" therefore show that the plan was made after the
  // first deployment had finished, not when the request came in.
  EXPECT_NE(std::find(text.begin(), text.end(), "Updated worker api (code changed)."), text.end());
  EXPECT_NE(std::find(text.begin(), text.end(), "Kept database db (unchanged)."), text.end());
}

TEST_F(DeployTest, IdempotencyKeyReturnsTheSameDeployment) {
  support::Object body = deployBody(sampleManifest());
  body["idempotency_key"] = "key-1";
  std::string id = deploy(body, "key-1");
  EXPECT_EQ(deploy(body, "key-1"), id);
  EXPECT_EQ(deploy(body), id) << "the body's key alone also counts";

  // Many concurrent requests with one new key still make exactly one deployment.
  body["idempotency_key"] = "key-2";
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", service_->port());
      httplib::Headers h{{"Authorization", "Bearer " + token_}, {"Idempotency-Key", "key-2"}};
      auto r = c.Post("/api/v1/stacks/shop/deployments", h,
                      support::encode(support::Json(body)).value(), "application/json");
      Answer a;
      // Without a response the Answer stays as constructed, and the status check in the collecting
      // loop reports it.
      if (r) {
        a.status = r->status;
        a.body = json(r->body);
      }
      return a;
    }));
  std::set<std::string> ids;
  int created = 0;
  for (auto& f : calls) {
    Answer a = f.get();
    ASSERT_TRUE(a.status == 200 || a.status == 201) << a.status;
    // The comparison adds 1 for a 201 and 0 for a 200: the request that creates the deployment
    // gets 201, the other five get 200 with the same id.
    created += a.status == 201;
    ids.insert(textOf(a.at("deployment"), "id"));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(created, 1);
  // One deployment for key-1 and one for key-2, out of nine requests.
  EXPECT_EQ(get("/shop/deployments?limit=100").at("deployments").asArray().size(), 2u);

  support::Object mismatch = deployBody(sampleManifest());
  mismatch["idempotency_key"] = "a";
  // Two different keys in header and body are refused; neither takes precedence over the other.
  EXPECT_EQ(post("/shop/deployments", mismatch, token_, {{"Idempotency-Key", "b"}}).code(), "invalid_field");
}

TEST_F(DeployTest, RefOtherThanTheEnvironmentBranchNeedsForce) {
  auto refused = post("/shop/deployments", deployBody(sampleManifest(), "production", "feature"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "conflict");

  // The full ref form counts as the same branch, so main and refs/heads/main both pass without
  // force.
  EXPECT_EQ(post("/shop/deployments", deployBody(sampleManifest(), "production", "refs/heads/main")).status, 201);

  support::Object forced = deployBody(sampleManifest(), "production", "feature");
  forced["force"] = true;
  auto ok = post("/shop/deployments", forced);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(textOf(ok.at("deployment"), "ref"), "feature");
  // Only a JSON boolean will do: the string "yes" is an invalid field, not a true value.
  forced["force"] = "yes";
  EXPECT_EQ(post("/shop/deployments", forced).code(), "invalid_field");
}

TEST_F(DeployTest, DeployRefusesWhatPlanWouldReportAsErrors) {
  // The fixture sets API_KEY for production only, so the same manifest that deploys there fails
  // here. The reported path names the env entry that needs the secret, not the secret itself.
  auto noSecret = post("/shop/deployments", deployBody(sampleManifest(), "staging", "develop"));
  EXPECT_EQ(noSecret.status, 422);
  EXPECT_EQ(noSecret.code(), "secret_missing");
  EXPECT_EQ(textOf(noSecret.at("details").asArray()[0], "path"), "resources.api.env.KEY");

  support::Object noCode = deployBody(sampleManifest());
  // The manifest still declares the worker api, but its code is no longer sent along.
  noCode.erase("workers");
  auto missing = post("/shop/deployments", noCode);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(textOf(missing.at("details").asArray()[0], "path"), "workers.api");

  auto tooBig = post("/shop/deployments",
                     deployBody(sampleManifest(), "production", "main", std::string(1024 * 1024 + 1, 'x')));
  EXPECT_EQ(tooBig.code(), "size_limit");
  // None of the three refusals may leave a deployment behind, not even a failed one.
  EXPECT_TRUE(get("/shop/deployments").at("deployments").asArray().empty());
}

TEST_F(DeployTest, RollbackRedeploysAnEarlierManifestAndCode) {
  std::string first = deploy(deployBody(sampleManifest(), "production", "main", "export default 1;"));
  ASSERT_EQ(waitFor(first), "succeeded");
  std::string second = deploy(deployBody(sampleManifest(), "production", "main", "export default 2;"));
  ASSERT_EQ(waitFor(second), "succeeded");

  // A rollback is a new deployment with its own id that points back through rollback_of, so it has
  // to be waited for like any other.
  auto rb = post("/shop/deployments/" + first + "/rollback", support::Object{});
  ASSERT_EQ(rb.status, 201) << support::encode(rb.body).value_or("");
  std::string id = textOf(rb.at("deployment"), "id");
  EXPECT_NE(id, first);
  EXPECT_EQ(textOf(rb.at("deployment"), "rollback_of"), first);
  ASSERT_EQ(waitFor(id), "succeeded");
  std::vector<std::string> text = messages(id);
  EXPECT_NE(std::find(text.begin(), text.end(), "Updated worker api (code changed)."), text.end());

  // The environment now runs the first deployment's code again.
  support::Object body;
  body["environment"] = "production";
  body["manifest"] = sampleManifest();
  // A plan takes the digest of the code, not the code itself. Sending the digest of the first
  // script while the second was deployed last gives "noop" only if the rollback really restored
  // the first.
  body["worker_digests"] = support::Object{{"api", support::sha256Hex("export default 1;")}};
  auto plan = post("/shop/plan", body);
  EXPECT_EQ(textOf(plan.at("plan").find("actions")->asArray()[0], "op"), "noop");

  EXPECT_EQ(post("/shop/deployments/999/rollback", support::Object{}).status, 404);
}

TEST_F(DeployTest, DestroyNeedsTheConfirmationAndRemovesTheEnvironment) {
  ASSERT_EQ(waitFor(deploy(deployBody(sampleManifest()))), "succeeded");

  // The confirmation is stack, dash, environment; the same two words in reverse are refused.
  auto wrong = post("/shop/destroy", json(R"({"environment":"production","confirm":"production-shop"})"));
  EXPECT_EQ(wrong.status, 422);
  // Here the confirmation is correct, so the 404 is about the environment, which was never
  // deployed.
  auto missingEnv = post("/shop/destroy", json(R"({"environment":"staging","confirm":"shop-staging"})"));
  EXPECT_EQ(missingEnv.status, 404);

  // Naming a resource destroys just that one. Repeating the call gives 404, because db is already
  // gone.
  auto one = post("/shop/destroy",
                  json(R"({"environment":"production","confirm":"shop-production","resource":"db"})"));
  ASSERT_EQ(one.status, 200) << support::encode(one.body).value_or("");
  ASSERT_EQ(one.at("destroyed").asArray().size(), 1u);
  EXPECT_EQ(textOf(one.at("destroyed").asArray()[0], "name"), "db");
  EXPECT_EQ(post("/shop/destroy",
                 json(R"({"environment":"production","confirm":"shop-production","resource":"db"})")).status,
            404);

  auto all = post("/shop/destroy", json(R"({"environment":"production","confirm":"shop-production"})"));
  ASSERT_EQ(all.status, 200);
  // Only the worker api is left by now, hence one entry and not two.
  EXPECT_EQ(all.at("destroyed").asArray().size(), 1u);
  EXPECT_TRUE(get("/shop").at("environments").asArray().empty());
  // The secrets went with the environment; the history stays readable.
  EXPECT_TRUE(get("/shop/environments/production/secrets").at("secrets").asArray().empty());
  EXPECT_EQ(get("/shop/deployments?environment=production").at("deployments").asArray().size(), 1u);
}

TEST_F(DeployTest, SecretValuesNeverComeBack) {
  const std::string value = "sup3r-s3cret-value";
  ::testing::internal::CaptureStderr();
  setSecret("shop", "production", "DB_PASSWORD", value);
  auto list = get("/shop/environments/production/secrets");
  // The capture ends before the assertions, so it holds just the log of the two requests above.
  std::string log = ::testing::internal::GetCapturedStderr();

  std::string listed = support::encode(list.body).value();
  EXPECT_EQ(listed.find(value), std::string::npos);
  // API_KEY from the fixture and the one set here.
  ASSERT_EQ(list.at("secrets").asArray().size(), 2u);
  EXPECT_EQ(textOf(list.at("secrets").asArray()[1], "name"), "DB_PASSWORD");
  EXPECT_FALSE(textOf(list.at("secrets").asArray()[1], "updated_at").empty());

  EXPECT_EQ(log.find(value), std::string::npos);
  EXPECT_EQ(log.find(token_), std::string::npos);
  // Finding this line proves that the request was logged at all; without it, the two absence
  // checks above would also pass on an empty log.
  EXPECT_NE(log.find("PUT /api/v1/stacks/shop/environments/production/secrets/DB_PASSWORD 200 "),
            std::string::npos)
      << log;

  // The service is still running, and with a write-ahead log a fresh write may sit in the -wal
  // file and not yet in the main one, so both are searched.
  std::string db = testutil::readFile(dataDir() + "/state.db") +
                   testutil::readFile(dataDir() + "/state.db-wal");
  EXPECT_EQ(db.find(value), std::string::npos);

  EXPECT_EQ(del("/shop/environments/production/secrets/DB_PASSWORD").status, 200);
  EXPECT_EQ(del("/shop/environments/production/secrets/DB_PASSWORD").status, 404);
  EXPECT_EQ(put("/shop/environments/production/secrets/lower", support::Object{{"value", "x"}}).status, 422);
  EXPECT_EQ(put("/shop/environments/production/secrets/EMPTY", support::Object{{"value", ""}}).status, 422);
}

TEST_F(DeployTest, AccessLogKeepsQueryValuesOut) {
  ::testing::internal::CaptureStderr();
  get("/shop/deployments?environment=production&limit=5&token=abc123");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Names the endpoint knows are logged without their values, while the unknown "token" shrinks to
  // "_". The log does not follow the order of the request, where token came last.
  EXPECT_NE(log.find("GET /api/v1/stacks/shop/deployments?_&environment&limit 200 "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("abc123"), std::string::npos);
  EXPECT_EQ(log.find("production"), std::string::npos);
}

TEST_F(DeployTest, StateSurvivesARestart) {
  std::string id = deploy(deployBody(sampleManifest()));
  ASSERT_EQ(waitFor(id), "succeeded");
  // Copied before the restart so that the token in use afterwards can be compared with the old
  // one.
  std::string tokenBefore = token_;
  stopService();
  startService();
  EXPECT_EQ(token_, tokenBefore);
  EXPECT_EQ(textOf(get("/shop/deployments/" + id).at("deployment"), "status"), "succeeded");
  EXPECT_EQ(get("/shop/environments/production/secrets").at("secrets").asArray().size(), 1u);
  // Old state being readable is not enough: the restarted service must also accept a deployment,
  // give it an unused id and run it to the end.
  std::string again = deploy(deployBody(sampleManifest(), "production", "main", "export default 9;"));
  EXPECT_NE(again, id);
  EXPECT_EQ(waitFor(again), "succeeded");
}

}  // namespace
}  // namespace localtest
