// The request log's bounds (count per worker, bytes per worker and in all, calls and lines per
// request) and how calls and lines find their request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/runtime/request_log.h"

namespace {

using local::runtime::RecordedCall;
using local::runtime::RequestLog;
using local::runtime::RequestLogBounds;
using local::runtime::RequestRecord;

const std::string kApi = "demo/production/api";
const std::string kJobs = "demo/production/jobs";

RecordedCall kvGet(const std::string& key) {
  RecordedCall c;
  c.kind = "kv";
  c.op = "get";
  c.alias = "CACHE";
  c.detail["key"] = key;
  c.startedAt = local::runtime::RequestClock::now();
  return c;
}

std::vector<std::uint64_t> ids(const RequestLog& log, const std::string& worker) {
  std::vector<std::uint64_t> out;
  for (const auto& r : log.newest(worker, 1000)) out.push_back(r.id);
  return out;
}

TEST(RequestLog, KeepsTheNewestByCountAndByBytesPerWorkerAndInAll) {
  RequestLogBounds b;
  b.perWorker = 3;
  RequestLog byCount(b);
  std::vector<std::uint64_t> made;
  for (int i = 0; i < 4; ++i) made.push_back(byCount.begin(kApi, {}, "GET", "/" + std::to_string(i)));
  // The fourth pushed the first out; the newest comes first.
  EXPECT_EQ(ids(byCount, kApi), (std::vector<std::uint64_t>{made[3], made[2], made[1]}));
  EXPECT_FALSE(byCount.find(kApi, made[0]));

  // Bytes: each record's calls count. A worker past its own bound drops its oldest; the newest
  // always stays, whatever it holds.
  b = {};
  b.bytesPerWorker = 8 * 1024;
  RequestLog byBytes(b);
  auto first = byBytes.begin(kApi, {}, "GET", "/first");
  auto second = byBytes.begin(kApi, {}, "GET", "/second");
  for (int i = 0; i < 30; ++i) byBytes.call(kApi, second, kvGet(std::string(300, 'k')));
  EXPECT_EQ(ids(byBytes, kApi), std::vector<std::uint64_t>{second});
  EXPECT_FALSE(byBytes.find(kApi, first));

  // In all: the oldest record of any worker goes first.
  b = {};
  b.bytesInAll = 12 * 1024;
  RequestLog inAll(b);
  auto apiOld = inAll.begin(kApi, {}, "GET", "/a1");
  for (int i = 0; i < 10; ++i) inAll.call(kApi, apiOld, kvGet(std::string(300, 'a')));
  auto jobsOld = inAll.begin(kJobs, {}, "GET", "/j1");
  auto apiNew = inAll.begin(kApi, {}, "GET", "/a2");
  auto jobsNew = inAll.begin(kJobs, {}, "GET", "/j2");
  for (int i = 0; i < 25; ++i) inAll.call(kJobs, jobsNew, kvGet(std::string(300, 'j')));
  EXPECT_FALSE(inAll.find(kApi, apiOld));
  EXPECT_TRUE(inAll.find(kApi, apiNew));
  EXPECT_TRUE(inAll.find(kJobs, jobsNew));
  (void)jobsOld;
}

TEST(RequestLog, CountsWhatPassesARequestsOwnBounds) {
  RequestLogBounds b;
  b.callsPerRequest = 2;
  b.linesPerRequest = 1;
  RequestLog log(b);
  auto id = log.begin(kApi, {}, "GET", "/");
  for (int i = 0; i < 5; ++i) log.call(kApi, id, kvGet("k" + std::to_string(i)));
  log.line(kApi, false, "one");
  log.line(kApi, true, "two");
  RequestRecord r = *log.find(kApi, id);
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.callsDropped, 3u);
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.linesDropped, 1u);
}

TEST(RequestLog, PlacesCallsAndLinesByIdOrByTheOneOpenRequest) {
  RequestLog log;
  auto a = log.begin(kApi, {}, "GET", "/a");
  // No id, one request open: it is that one's, when the harness says it serves a request.
  log.call(kApi, std::nullopt, kvGet("guessed"));
  log.call(kApi, std::nullopt, kvGet("from a trigger"), false);
  auto b = log.begin(kApi, {}, "GET", "/b");
  // Two open: a call without an id belongs to neither; a line to both, marked.
  log.call(kApi, std::nullopt, kvGet("nobody's"));
  log.call(kApi, b, kvGet("b's"));
  log.line(kApi, false, "while both ran");
  EXPECT_EQ(log.unlinkedCalls(kApi), 2u);

  auto ra = *log.find(kApi, a);
  ASSERT_EQ(ra.calls.size(), 1u);
  EXPECT_EQ(ra.calls[0].detail["key"].asString(), "guessed");
  auto rb = *log.find(kApi, b);
  ASSERT_EQ(rb.calls.size(), 1u);
  EXPECT_EQ(rb.calls[0].detail["key"].asString(), "b's");
  ASSERT_EQ(rb.lines.size(), 1u);
  EXPECT_TRUE(rb.lines[0].shared);

  // The harness's report ends a record; the apps port's end alone leaves it waiting for one,
  // unless vmr-local answered itself.
  std::vector<std::uint64_t> told;
  log.onEnded([&](const std::string&, const RequestRecord& r) { told.push_back(r.id); });
  log.passed(kApi, a, 0);
  EXPECT_FALSE(log.find(kApi, a)->ended);
  log.answered(kApi, a, 201, 0, 5, nullptr, nullptr);
  log.passed(kApi, b, 504);
  EXPECT_EQ(told, (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(log.find(kApi, a)->status, 201);
  EXPECT_EQ(log.find(kApi, b)->answeredBy, "vmr-local");
  // A line that crosses the end of the last request is still its own.
  log.line(kApi, false, "just after");
  EXPECT_EQ(log.find(kApi, b)->lines.back().text, "just after");
}

TEST(RequestLog, MasksEnvValuesBeforeItCutsAndShowsAKeptSize) {
  RequestLog log;
  support::Object env;
  env["TOKEN"] = "tok-0123456789";
  env["PIN"] = "42";
  auto id = log.begin(kApi, env, "GET", "/x?token=tok-0123456789");
  // A value cut at the shown size would leave part of the secret: it is masked first.
  std::string key(local::runtime::kShownBytes - 5, 'k');
  log.call(kApi, id, kvGet(key + "tok-0123456789"));
  log.call(kApi, id, kvGet("42"));
  log.call(kApi, id, kvGet("1420"));  // a short value counts only as a whole text
  log.line(kApi, false, "Bearer tok-0123456789");
  RequestRecord r = *log.find(kApi, id);
  EXPECT_EQ(r.target, "/x?token=\u2026");
  const support::Json& cut = r.calls[0].detail["key"];
  ASSERT_TRUE(cut.isObject());
  EXPECT_EQ(cut.find("text")->asString(), key + "[env ");
  EXPECT_EQ(r.calls[1].detail["key"].asString(), "[env PIN]");
  EXPECT_EQ(r.calls[2].detail["key"].asString(), "1420");
  EXPECT_EQ(r.lines[0].text, "Bearer [env TOKEN]");
  EXPECT_EQ(local::runtime::recordJson(r, true).find("entries")->asArray().size(), 3u);
}

TEST(RequestLog, AnOpenWebSocketTakesNoLinesOrGuessedCallsAndEndsAs101) {
  RequestLog log;
  auto socket = log.begin(kApi, {}, "GET", "/socket", true);
  auto plain = log.begin(kApi, {}, "GET", "/plain");
  log.call(kApi, std::nullopt, kvGet("the plain one's"));
  log.line(kApi, false, "written for /plain");
  auto rp = *log.find(kApi, plain);
  EXPECT_EQ(rp.calls.size(), 1u);
  ASSERT_EQ(rp.lines.size(), 1u);
  EXPECT_FALSE(rp.lines[0].shared);
  log.answered(kApi, plain, 200, 0, 2, nullptr, nullptr);
  // Nor a line after the others ended: the socket may stay open for hours.
  log.line(kApi, false, "later");
  EXPECT_TRUE(log.find(kApi, socket)->lines.empty());
  log.passed(kApi, socket, 0);
  EXPECT_EQ(log.find(kApi, socket)->status, 101);
  EXPECT_TRUE(log.find(kApi, socket)->ended);
}

}  // namespace
