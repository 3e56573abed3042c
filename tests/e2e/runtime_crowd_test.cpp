// A worker written to take the service down by its ports: it opens connections by the hundred to
// the API and to the apps port and keeps each alive with a byte of a head every half second, as a
// slow client would. Another stack's worker keeps answering its kv-reading request in its usual
// time, and the API keeps answering, for as long as the crowd stays.
#ifdef VMR_LOCAL_BINARY

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "e2e/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long msOf(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// /crowd?ports=A,B&n=N: N connections to each port, each sent the start of a head and then a
// byte every half second for 20 s; answers how many connected.
constexpr const char* kCrowdWorker = R"js(
import net from 'node:net';
const held = [];
export default {
  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === '/up') return new Response('up');
    if (url.pathname !== '/crowd') return new Response('?', { status: 404 });
    const ports = url.searchParams.get('ports').split(',').map(Number);
    const n = Number(url.searchParams.get('n'));
    const opened = await Promise.all(ports.flatMap((port) => Array.from({ length: n }, () => new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => {
        s.write('GET /api/v1/stacks HTTP/1.1\r\nX-Slow: ');
        resolve(1);
      });
      s.on('error', () => resolve(0));
      held.push(s);
    }))));
    let ticks = 0;
    const t = setInterval(() => {
      for (const s of held) if (!s.destroyed) s.write('a');
      if (++ticks === 40) { clearInterval(t); for (const s of held) s.destroy(); }
    }, 500);
    return new Response(String(opened.reduce((a, b) => a + b, 0)));
  },
};
)js";

class CrowdTest : public e2e::RuntimeService {};

TEST_F(CrowdTest, AWorkerCrowdingBothPortsSlowsNoOtherWorkerNorTheApi) {
  ASSERT_NO_FATAL_FAILURE(deployStack("demo", R"("crowd": {"kind": "worker", "main": "crowd.js", "timeout_ms": 30000})",
                                      {{"crowd", kCrowdWorker}}));
  ASSERT_NO_FATAL_FAILURE(deployBystander());
  Clock::duration usual = usualBystanderRead();

  const std::string ports = std::to_string(service().port()) + "," + std::to_string(service().appsPort());
  auto crowd = call(hostIn("crowd", "demo"), "/crowd?n=400&ports=" + ports);
  ASSERT_EQ(crowd.status, 200) << crowd.body;
  EXPECT_EQ(crowd.body, "800");

  Clock::duration slowestKv{}, slowestApi{};
  for (int i = 0; i < 10; ++i) {
    slowestKv = std::max(slowestKv, bystanderRead());
    auto start = Clock::now();
    auto stacks = api("GET", "/api/v1/stacks");
    slowestApi = std::max(slowestApi, Clock::now() - start);
    EXPECT_EQ(stacks.status, 200) << stacks.body;
    std::this_thread::sleep_for(300ms);
  }
  std::cout << "[ figures ] usual kv read " << msOf(usual) << " ms; beside 800 slow connections from a worker: kv read "
            << msOf(slowestKv) << " ms, GET /api/v1/stacks " << msOf(slowestApi) << " ms at most\n";
  EXPECT_LT(slowestKv, std::max<Clock::duration>(10 * usual, 500ms));
  EXPECT_LT(slowestApi, 2s);
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
