// A worker's SQL within its budget, through the real vmr-local and engine: a statement without end
// stops at its request's deadline and vmr-local's CPU use stops with it, while another stack's
// worker keeps answering; outside a request the worker catches the error that says so; a result
// past its limit is refused with its message and vmr-local's peak memory stays a small multiple
// of the largest answer.
#ifdef VMR_LOCAL_BINARY

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/proc_files.h"
#include "e2e/json_member.h"
#include "e2e/runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using e2e::readProc;
using e2e::statFields;




// CPU time the process has used, user and system.
std::chrono::milliseconds cpuOf(pid_t pid) {
  auto f = statFields(pid);
  if (f.size() < 13) return std::chrono::milliseconds(-1);
  long ticks = std::stol(f[11]) + std::stol(f[12]);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The peak of the process's resident memory (VmHWM), in MiB.
double peakMiB(pid_t pid) {
  std::istringstream in(readProc("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return -1;
}

long msOf(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Runs the statement of the request's body and says how it went; /later runs it after the answer
// (outside the request, so with the budget of that) and keeps what happened for /said.
constexpr const char* kSqlWorker = R"js(
export default {
  async fetch(request, env, ctx) {
    const { pathname } = new URL(request.url);
    if (pathname === '/up') return new Response('up');
    if (pathname === '/said') return new Response((await env.SAID.get('later')) ?? 'nothing yet');
    const sql = await request.text();
    if (pathname === '/later') {
      ctx.waitUntil((async () => {
        // Once the answer has gone: a call made before it would still have the request's time.
        await new Promise((resolve) => setTimeout(resolve, 100));
        const started = Date.now();
        let said;
        try {
          await env.DB.prepare(sql).all();
          said = 'ran';
        } catch (e) {
          said = `caught ${e.constructor.name}: ${e.message}`;
        }
        await env.SAID.put('later', `${said} (after ${Date.now() - started} ms)`);
      })());
      return new Response('started');
    }
    try {
      const out = await env.DB.prepare(sql).all();
      const first = out.results[0] ?? {};
      return new Response(`rows ${out.results.length}, bytes ${first.b?.byteLength ?? 0}`);
    } catch (e) {
      return new Response(`caught ${e.constructor.name}: ${e.message}`, { status: 422 });
    }
  },
};
)js";


const std::string kEndless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) ";

class SqlBudgetTest : public e2e::RuntimeService {
 protected:


  void deployBoth() {
    ASSERT_NO_FATAL_FAILURE(deployStack("demo", R"("notes": {"kind": "database"}, "said": {"kind": "kv"},
        "app": {"kind": "worker", "main": "app.js", "timeout_ms": 1000, "memory_mb": 256,
                "bindings": {"DB": {"database": "notes", "scope": "write"}, "SAID": {"kv": "said"}}},
        "big": {"kind": "worker", "main": "big.js", "timeout_ms": 10000, "memory_mb": 512,
                "bindings": {"DB": {"database": "notes", "scope": "write"}, "SAID": {"kv": "said"}}})",
                                     {{"app", kSqlWorker}, {"big", kSqlWorker}}));
    ASSERT_NO_FATAL_FAILURE(deployBystander());
    pid_ = e2e::serviceProcess();
    ASSERT_GT(pid_, 0) << "no vmr-local child of this test in /proc";
  }

  pid_t pid_ = -1;
};

TEST_F(SqlBudgetTest, AStatementPastItsRequestStopsAndVmrLocalsCpuWithIt) {
  ASSERT_NO_FATAL_FAILURE(deployBoth());
  Clock::duration usual = usualBystanderRead();

  // timeout_ms is 1000: the statement has what is left of it, and ends with the request (the
  // proxy's 504 and the statement's end come at the same moment: either may be first).
  auto cpuBefore = cpuOf(pid_);
  auto start = Clock::now();
  auto endless = std::async(std::launch::async, [&] { return call(hostIn("app", "demo"), "/", "POST", kEndless + "SELECT count(*) FROM n"); });
  // Meanwhile another stack's worker answers as it always does.
  std::this_thread::sleep_for(200ms);
  Clock::duration slowest{};
  for (int i = 0; i < 10 && endless.wait_for(50ms) != std::future_status::ready; ++i) slowest = std::max(slowest, bystanderRead());
  e2e::Answer answer = endless.get();
  auto answered = Clock::now();
  auto cpuAtAnswer = cpuOf(pid_);
  if (answer.status == 422) {
    EXPECT_THAT(answer.body, HasSubstr("caught Error: The statement ran past its time budget of "));
  } else {
    EXPECT_EQ(answer.status, 504) << answer.body;
  }
  EXPECT_GE(answered - start, 1000ms);
  EXPECT_LT(answered - start, 1500ms);
  // From 100 ms after the deadline on, vmr-local is idle again: no statement goes on burning.
  std::this_thread::sleep_until(start + 1100ms);
  auto cpuAfterDeadline = cpuOf(pid_);
  std::this_thread::sleep_for(1000ms);
  auto cpuLater = cpuOf(pid_);
  std::cout << "[ figures ] usual kv read " << msOf(usual) << " ms, slowest while the statement ran " << msOf(slowest)
            << " ms; vmr-local's CPU: " << (cpuAtAnswer - cpuBefore).count() << " ms until the answer ("
            << answer.status << " after " << msOf(answered - start) << " ms), "
            << (cpuLater - cpuAfterDeadline).count() << " ms in the second after deadline + 100 ms\n";
  EXPECT_LT(slowest, std::max<Clock::duration>(10 * usual, 500ms));
  EXPECT_GE(cpuAtAnswer - cpuBefore, 500ms) << "the statement did not run: the test would show nothing";
  EXPECT_LT(cpuLater - cpuAfterDeadline, 100ms);

  // Outside a request (after the answer, in waitUntil) the statement has the stated 5 s, and the
  // worker catches the error that says it was stopped.
  ASSERT_EQ(call(hostIn("app", "demo"), "/later", "POST", kEndless + "SELECT count(*) FROM n").body, "started");
  e2e::Answer said;
  ASSERT_TRUE(eventually([&] { return (said = call(hostIn("app", "demo"), "/said")).body != "nothing yet"; }, 15));
  EXPECT_THAT(said.body, HasSubstr("caught Error: The statement ran past its time budget of 5000 ms and was stopped."));
  EXPECT_LT(bystanderRead(), std::max<Clock::duration>(10 * usual, 500ms));
}

TEST_F(SqlBudgetTest, ALargeResultIsRefusedWithItsMessageAndMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(deployBoth());
  struct Case {
    const char* what;
    std::string sql;
    int status;
    std::string body;  // a part of it
    double maxRiseMiB;
  };
  // In order of the peak they may raise: a rise shows only above the peak before it.
  const std::vector<Case> cases = {
      {"a value past the length limit", "SELECT zeroblob(64 * 1024 * 1024) AS b", 422,
       "caught Error: A string, BLOB or row would be larger than 16 MiB, the most a statement may make or read.", 8},
      {"rows without end past the result limit", kEndless + "SELECT i, randomblob(1024 * 1024) AS b FROM n", 422,
       "caught Error: The result is larger than 32 MiB, the most one statement may answer", 48},
      {"the largest value", "SELECT randomblob(16 * 1024 * 1024) AS b", 200, "rows 1, bytes 16777216", 64},
  };
  for (const auto& c : cases) {
    double before = peakMiB(pid_);
    auto r = call(hostIn("big", "demo"), "/", "POST", c.sql);
    double rise = peakMiB(pid_) - before;
    std::cout << "[ figures ] " << c.what << ": answer " << r.status << ", vmr-local's peak resident memory "
              << before << " MiB before, rose by " << rise << " MiB\n";
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.what;
#ifndef VMR_SANITIZED_BINARIES
    // The sanitizers' allocator keeps what is freed for a while: the peak is theirs there.
    EXPECT_LT(rise, c.maxRiseMiB) << c.what;
#endif
  }
  EXPECT_EQ(call(hostIn("reader", "other"), "/").body, "kept");
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
