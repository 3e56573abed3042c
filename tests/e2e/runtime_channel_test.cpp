// Each worker process calls its bindings over a channel of its own, through the real vmr-local and
// engine: a burst of calls from one worker is answered side by side; a worker that floods its
// channel with calls, or holds it with a frame sent a byte at a time, slows only itself while
// another stack's worker keeps answering its kv-reading request in its usual time; and vmr-local
// has no port or named socket left for a worker to reach the channel of another.
#ifdef VMR_LOCAL_BINARY

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "e2e/json_member.h"
#include "e2e/proc_files.h"
#include "e2e/runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

long msOf(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }


// /burst: N kv reads at once, answered with how many came back right and how long they took.
// /trickle: takes descriptor 3 for itself and sends it one frame a byte at a time, for 10 s.
constexpr const char* kBusyWorker = R"js(
import fs from 'node:fs';
export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    if (url.pathname === '/up') return new Response('up');
    if (url.pathname === '/put') { await env.CACHE.put('k', 'mine'); return new Response('put'); }
    if (url.pathname === '/burst') {
      const n = Number(url.searchParams.get('n'));
      const started = performance.now();
      const got = await Promise.all(Array.from({ length: n }, () => env.CACHE.get('k')));
      const right = got.filter((v) => v === 'mine').length;
      return new Response(`${right} ${Math.round(performance.now() - started)}`);
    }
    if (url.pathname === '/trickle') {
      // Straight to descriptor 3, past the harness, which holds it once it has sent a trace.
      const write = (bytes) => { try { fs.writeSync(3, bytes); } catch {} };
      write(Buffer.from([0, 16, 0, 0]));  // a frame of 1 MiB announced
      let sent = 0;
      const t = setInterval(() => { write('{'); if (++sent === 100) clearInterval(t); }, 100);
      return new Response('trickling');
    }
    return new Response('?', { status: 404 });
  },
};
)js";


class ChannelTest : public e2e::RuntimeService {
 protected:
  // Each worker also writes its key once it answers.
  void deployTo(const std::string& stack, const std::string& resources, const std::map<std::string, std::string>& code) {
    ASSERT_NO_FATAL_FAILURE(deployStack(stack, resources, code));
    for (const auto& [name, text] : code) {
      if (name != "trickler") {
        ASSERT_EQ(call(hostIn(name, stack), "/put").status, 200);
      }
    }
  }

  void deployBoth() {
    ASSERT_NO_FATAL_FAILURE(deployTo("demo", R"("mine": {"kind": "kv"},
        "busy": {"kind": "worker", "main": "busy.js", "timeout_ms": 30000, "memory_mb": 256,
                 "bindings": {"CACHE": {"kv": "mine"}}},
        "trickler": {"kind": "worker", "main": "trickler.js", "bindings": {"CACHE": {"kv": "mine"}}})",
                                     {{"busy", kBusyWorker}, {"trickler", kBusyWorker}}));
    ASSERT_NO_FATAL_FAILURE(deployBystander());
  }
};

TEST_F(ChannelTest, ABurstOfCallsFromOneWorkerIsAnsweredSideBySide) {
  ASSERT_NO_FATAL_FAILURE(deployBoth());
  for (int n : {30, 300}) {
    auto start = Clock::now();
    auto r = call(hostIn("busy", "demo"), "/burst?n=" + std::to_string(n));
    auto took = Clock::now() - start;
    ASSERT_EQ(r.status, 200) << r.body;
    std::istringstream in(r.body);
    int right = 0;
    long inside = -1;
    in >> right >> inside;
    EXPECT_EQ(right, n) << r.body;
    std::cout << "[ figures ] " << n << " kv.get at once: " << inside << " ms inside the worker, " << msOf(took)
              << " ms for the request\n";
    if (n == 30) {
      EXPECT_LT(took, 6s);
    }
  }
}

TEST_F(ChannelTest, AWorkerFloodingOrHoldingItsChannelSlowsOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(deployBoth());
  Clock::duration usual = usualBystanderRead();

  ASSERT_EQ(call(hostIn("trickler", "demo"), "/trickle").body, "trickling");
  auto floodStart = Clock::now();
  auto flood = std::async(std::launch::async, [&] { return call(hostIn("busy", "demo"), "/burst?n=20000"); });
  std::this_thread::sleep_for(100ms);
  Clock::duration slowest{};
  int reads = 0;
  for (; reads < 40 && (reads < 10 || flood.wait_for(0ms) != std::future_status::ready); ++reads)
    slowest = std::max(slowest, bystanderRead());
  e2e::Answer flooded = flood.get();
  auto floodTook = Clock::now() - floodStart;
  EXPECT_EQ(flooded.status, 200) << flooded.body;
  EXPECT_THAT(flooded.body, ::testing::StartsWith("20000 "));
  std::cout << "[ figures ] usual kv read " << msOf(usual) << " ms; slowest of " << reads
            << " while one worker made 20000 calls at once (" << msOf(floodTook)
            << " ms) and another sent a frame a byte at a time: " << msOf(slowest) << " ms\n";
  EXPECT_LT(slowest, std::max<Clock::duration>(10 * usual, 500ms));

}

// vmr-local listens on its two TCP ports and nothing else: no bindings port, no Unix socket with
// a path or an abstract name that a worker could connect to.
TEST_F(ChannelTest, NoChannelIsLeftToReachButTheProcessOwn) {
  ASSERT_NO_FATAL_FAILURE(deployBoth());
  ASSERT_EQ(call(hostIn("busy", "demo"), "/burst?n=1").status, 200);
  pid_t pid = e2e::serviceProcess();
  ASSERT_GT(pid, 0);
  std::set<std::string> sockets;  // inode numbers of vmr-local's sockets
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string link = fs::read_symlink(e.path(), ec).string();
    if (link.starts_with("socket:[")) sockets.insert(link.substr(8, link.size() - 9));
  }
  ASSERT_FALSE(sockets.empty());
  // /proc/net/tcp: "sl local rem st tx_rx tr_tm retr uid timeout inode"; state 0A listens.
  std::set<int> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(e2e::readProc(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, q, t, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> q >> t >> retr >> uid >> timeout >> inode;
      if (state == "0A" && sockets.contains(inode))
        listening.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  EXPECT_EQ(listening, (std::set<int>{service().port(), service().appsPort()}));
  // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; a named socket has a path.
  std::istringstream in(e2e::readProc("/proc/net/unix"));
  std::string line;
  std::getline(in, line);
  int unixSockets = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, path;
    f >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
    if (!sockets.contains(inode)) continue;
    ++unixSockets;
    EXPECT_EQ(path, "") << "vmr-local holds a Unix socket that can be reached by name";
  }
  EXPECT_GE(unixSockets, 3) << "each of the three processes' channels is one";
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
