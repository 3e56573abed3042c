// status, logs and rollback against a fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>

#include <fmt/printf.h>

#include "e2e/deploy_fixture.h"

namespace e2e {
namespace {

using testutil::RecordedRequest;
using testutil::Reply;

// Scripts a service's answers, runs `vmr` on them and compares the exit code, the printed text and
// the requests the service recorded. A later reply for the same path replaces the earlier one, so
// a test walks through several answers by registering each before the run that needs it. Handlers
// given to `on` work the answer out from the query or from a shared counter, which drives paging
// and following. `requestsTo` gathers requests over a whole test, so counts and indexes include
// earlier runs. Exit code 1 stands for a cancelled deployment, 2 for a bad id and 5 for an API
// failure.
const std::string kDeployments = "/api/v1/stacks/shop/deployments";

// The value of one query parameter of a request target, or "".
std::string queryValue(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::stringstream ss(target.substr(q + 1));
  std::string pair;
  // The `=` is part of the match, so `limit` does not pick up a longer name such as `limits=5`.
  // Values come back undecoded, which is enough for the plain numbers read here.
  while (std::getline(ss, pair, '&'))
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
  return "";
}

// Joins text without escaping, so `message` must hold no quote, backslash or control character.
std::string event(int seq, const std::string& message) {
  return R"({"seq": )" + std::to_string(seq) + R"(, "level": "info", "message": ")" + message + "\"}";
}

class Logs : public Project {};

TEST_F(Logs, PagesThroughFourHundredFiftyEvents) {
  service.on("GET", kDeployments + "/12/events", [](const RecordedRequest& r) {
    // The first request has no `after_seq`; `queryValue` then gives an empty string, which `atoi`
    // turns into 0, and the page starts at event 1.
    int after = std::atoi(queryValue(r.target, "after_seq").c_str());
    int limit = std::atoi(queryValue(r.target, "limit").c_str());
    std::string body = "[";
    // With after 400 and limit 200 the loop runs from 401 to min(600, 450), a page of 50.
    for (int s = after + 1; s <= std::min(after + limit, 450); ++s)
      body += (s > after + 1 ? "," : "") + event(s, "step " + std::to_string(s));
    return Reply{200, body + "]", {}};
  });

  auto r = vmr({"logs", "12"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto sent = requestsTo("GET", kDeployments + "/12/events");
  // Two full pages of 200 and one of 50: the short page tells the client it has reached the end,
  // so no fourth request follows.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, kDeployments + "/12/events?limit=200");
  EXPECT_EQ(sent[1].target, kDeployments + "/12/events?after_seq=200&limit=200");
  EXPECT_EQ(sent[2].target, kDeployments + "/12/events?after_seq=400&limit=200");

  std::string expected;
  for (int s = 1; s <= 450; ++s) expected += fmt::sprintf("%4d  info     step %d\n", s, s);
  EXPECT_EQ(r.out, expected);
}

// Eight entries leave five lines. Seq "2" given as text counts as 2, so the later seq 2 is a
// repeat and is dropped. A missing seq counts as 0 and prints as `-`, which makes "x" a repeat of
// it, and the bare string is no event.
TEST_F(Logs, EventLinesAndJson) {
  // Leading zeros of an id are kept in the path.
  service.reply("GET", kDeployments + "/0?12/events", 200, R"({"events": [
      {"seq": 1, "message": "no level"},
      {"seq": "2", "level": "warning-long", "message": "tab\there"},
      {"seq": 3, "level": "e\u001brr", "message": "esc \u001b[2J gone"},
      {"message": "no seq"},
      {"seq": "x", "message": "unusable seq counts as zero too"},
      {"seq": 12345, "level": "error", "message": "wide"},
      {"seq": 2, "message": "repeat"},
      "not an event"
    ]})");
  auto r = vmr({"logs", "12"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Column widths are minimums, four for the seq and seven for the level, so `12345` and
  // `warning-long` push the rest to the right instead of being cut. The escape character becomes
  // U+FFFD and cannot start a terminal sequence; a tab passes.
  EXPECT_EQ(r.out,
            "   1  info     no level\n"
            "   2  warning-long  tab\there\n"
            "   3  e\xEF\xBF\xBDrr     esc \xEF\xBF\xBD[2J gone\n"
            "   -  info     no seq\n"
            "12345  error    wide\n");

  // The `0?` in the registered path lets the same reply answer `012`. The printed id is 12,
  // because a JSON number may not have leading zeros.
  auto j = vmr({"logs", "012", "--json"});
  EXPECT_EQ(j.exitCode, 0) << j.err;
  auto doc = parse(j.out);
  EXPECT_EQ(at(doc, "deployment"), support::Json(support::Number{"12"}));
  const support::Json list = at(doc, "events");
  ASSERT_TRUE(list.isArray());
  const auto& events = list.asArray();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(str(at(events[2], "level")), "e\x1brr");  // JSON keeps what the service sent

  service.reply("GET", kDeployments + "/12/events", 200, "[]");
  j = vmr({"logs", "12", "--json"});
  EXPECT_EQ(j.out, "{\n  \"deployment\": 12,\n  \"events\": []\n}\n");

  auto bad = vmr({"logs", "abc"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "error: The deployment id must be a number.\n");
}

// The requests run events, status, events, status, events. Each status request raises the counter,
// so the three lists hold one, two and three events. The second status is final, and the fetch
// after it is what picks up `end`.
TEST_F(Logs, FollowPrintsRepeatedEventsOnceUntilFinal) {
  // Both handlers capture a copy of the pointer, so they share one count.
  auto polls = std::make_shared<std::atomic<int>>(0);
  // Ignores after_seq and sends everything so far: the client must drop what it has printed.
  service.on("GET", kDeployments + "/12/events", [polls](const RecordedRequest&) {
    int n = polls->load();
    std::string body = "[" + event(1, "start");
    if (n >= 1) body += "," + event(2, "middle");
    if (n >= 2) body += "," + event(3, "end");
    return Reply{200, body + "]", {}};
  });
  service.on("GET", kDeployments + "/12", [polls](const RecordedRequest&) {
    int n = ++*polls;
    // A status that only differs in case is not final.
    return Reply{200, n == 1 ? R"({"status": "Succeeded"})" : R"({"deployment": {"status": "succeeded"}})", {}};
  });

  Stopwatch clock;
  auto r = vmr({"logs", "12", "--follow"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "   1  info     start\n"
            "   2  info     middle\n"
            "   3  info     end\n");
  EXPECT_EQ(requestsTo("GET", kDeployments + "/12").size(), 2u);
  auto events = requestsTo("GET", kDeployments + "/12/events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].target, kDeployments + "/12/events?after_seq=1&limit=200");
  EXPECT_EQ(events[2].target, kDeployments + "/12/events?after_seq=2&limit=200");
  EXPECT_GE(clock.seconds(), 0.9);  // one poll interval
  EXPECT_LT(clock.seconds(), 3.0);
}

class Status : public Project {};

TEST_F(Status, ShowsOneDeploymentById) {
  service.reply("GET", kDeployments + "/12", 200, R"({"deployment": {
      "id": 12, "status": "failed", "environment": {"slug": "staging"},
      "commit_sha": "", "commit": "abc123", "ref": "develop",
      "created_at": "2024-05-01T10:00:00Z", "started_at": "2024-05-01T10:00:05Z",
      "error": "Worker crashed."}})");
  auto r = vmr({"status", "12"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The empty `commit_sha` is passed over in favour of `commit`, the environment object is shown
  // by its slug, and the missing finish time prints as `-`.
  EXPECT_EQ(r.out,
            "Deployment 12: failed\n"
            "Environment: staging\n"
            "Commit: abc123\n"
            "Ref: develop\n"
            "Created: 2024-05-01T10:00:00Z\n"
            "Started: 2024-05-01T10:00:05Z\n"
            "Finished: -\n"
            "Error: Worker crashed.\n"
            "Events: " + eventsURL("12") + "\n");

  // The answer may be the deployment itself; without an id there is no events line.
  service.reply("GET", kDeployments + "/13", 200,
                R"({"deployment": {}, "status": "succeeded", "environment_name": "production"})");
  // The empty `deployment` object does not count as the answer, so the fields beside it are used.
  r = vmr({"status", "13"});
  EXPECT_EQ(r.out,
            "Deployment -: succeeded\nEnvironment: production\nCommit: -\nRef: -\nCreated: -\n"
            "Started: -\nFinished: -\n");

  auto bad = vmr({"status", "abc"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "error: The deployment id must be a number.\n");
  EXPECT_EQ(requestsTo("GET", kDeployments + "/abc").size(), 0u);
}

TEST_F(Status, LatestDeploymentWithoutId) {
  service.reply("GET", kDeployments, 200, R"({"deployments": []})");
  auto r = vmr({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No deployments yet.\n");
  // No deployment is a success in each output mode: silent with `-q`, an explicit null with
  // `--json`.
  EXPECT_EQ(vmr({"status", "-q"}).out, "");
  EXPECT_EQ(vmr({"status", "--json"}).out, "{\n  \"deployment\": null\n}\n");

  service.reply("GET", kDeployments, 200,
                R"([{"id": "31", "status": "running", "environment": "staging"}, {"id": "30"}])");
  // The spaces around the name are trimmed before it goes into the query. Of the two entries
  // returned, the first is shown.
  r = vmr({"status", "--env", " staging "});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The inner find gives the end of line one and the outer find the end of line two, so only the
  // first two lines are compared.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
            "Deployment 31: running\nEnvironment: staging\n");
  auto j = vmr({"status", "--json"});
  EXPECT_EQ(parse(j.out), parse(R"({"id": "31", "status": "running", "environment": "staging"})"));

  auto lists = requestsTo("GET", kDeployments);
  // One list request for each of the five runs: plain, `-q`, `--json`, `--env`, `--json`. Index 3
  // is therefore the run with an environment.
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists[0].target, kDeployments + "?limit=1");
  EXPECT_EQ(lists[3].target, kDeployments + "?environment=staging&limit=1");
}

class Rollback : public Project {};

TEST_F(Rollback, ReportsTheNewDeployment) {
  service.reply("POST", kDeployments + "/12/rollback", 200,
                R"({"deployment": {"id": 57, "status": "running"}})");
  auto r = vmr({"rollback", "12"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deployment 57 running.\nEvents: " + eventsURL("57") + "\n");
  auto sent = requestsTo("POST", kDeployments + "/12/rollback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("Idempotency-Key"));
  EXPECT_EQ(sent[0].body, "");

  service.reply("POST", kDeployments + "/12/rollback", 200, R"({"deployment_id": 58})");
  r = vmr({"rollback", "12"});
  // An answer with only `deployment_id` has no status, so the text says `queued`; the JSON form
  // below adds no such default.
  EXPECT_EQ(r.out, "Deployment 58 queued.\nEvents: " + eventsURL("58") + "\n");
  auto j = vmr({"rollback", "12", "--json"});
  EXPECT_EQ(j.out, "{\n  \"deployment_id\": 58\n}\n");

  // Without a key the request is not repeated after a 503.
  service.reply("POST", kDeployments + "/12/rollback", 503,
                R"({"code": "unavailable", "message": "Try later."})");
  // Counts requests to any path, so a repeat would show as a second one.
  std::size_t before = service.count();
  r = vmr({"rollback", "12"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "error: Try later. (unavailable)\n");
  EXPECT_EQ(service.count(), before + 1);

  service.reply("POST", kDeployments + "/12/rollback", 200, R"({"status": "queued"})");
  r = vmr({"rollback", "12", "--wait"});
  // Without an id there is nothing to follow, so the run fails even though the POST was answered
  // with 200.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "error: The API did not return a deployment.\n");
}

TEST_F(Rollback, WaitFollowsTheNewDeployment) {
  service.reply("POST", kDeployments + "/12/rollback", 200, R"({"id": 57})");
  service.reply("GET", kDeployments + "/57", 200, R"({"id": 57, "status": "succeeded"})");
  service.reply("GET", kDeployments + "/57/events", 200, "[" + event(1, "Rolled back") + "]");
  auto r = vmr({"rollback", "12", "--wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Deployment 57 queued.\n"
            "Events: " + eventsURL("57") + "\n"
            "   1  info     Rolled back\n"
            "Deployment 57 succeeded.\n");

  service.reply("GET", kDeployments + "/57", 200, R"({"id": 57, "status": "cancelled"})");
  auto j = vmr({"rollback", "12", "--wait", "--json"});
  // A cancelled deployment sets the exit code without an error line. The output is the last status
  // answer, not the POST's, and the events are left out to keep it one JSON value.
  EXPECT_EQ(j.exitCode, 1);
  EXPECT_EQ(j.out, "{\n  \"id\": 57,\n  \"status\": \"cancelled\"\n}\n");
  EXPECT_EQ(j.err, "");
}

}  // namespace
}  // namespace e2e
