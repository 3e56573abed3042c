// vmr-local with many clients that opened a connection and sent part of a request, then went
// quiet, or keep dribbling a byte at a time, or just stay connected: other clients are still
// answered.
#ifdef VMR_LOCAL_BINARY

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <iostream>
#include <vector>

#include "e2e/local_fixture.h"
#include "support/raw_http.h"

namespace e2e {
namespace {

class SlowClients : public LocalService {
 protected:
  int connectToService() const { return connectTo(service().port()); }
  static int connectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

TEST_F(SlowClients, StackListAnswersWhileManyRequestsHangHalfSent) {
  // Eighty clients keep their request alive with a header byte every half second, as many as
  // once held every thread of the service for as long as they stayed; forty more sent a request
  // line and went quiet.
  std::vector<int> dribbling, quiet;
  for (int i = 0; i < 120; ++i) {
    int s = connectToService();
    ASSERT_GE(s, 0);
    const char* start = i < 80 ? "GET /api/v1/stacks HTTP/1.1\r\nX-Slow: " : "GET /api/v1/stacks HTTP/1.1\r\n";
    ASSERT_GT(::send(s, start, std::strlen(start), MSG_NOSIGNAL), 0);
    (i < 80 ? dribbling : quiet).push_back(s);
  }
  std::atomic<bool> done{false};
  std::thread dribbler([&] {
    for (int tick = 0; tick < 120 && !done; ++tick) {  // at most a minute
      for (int s : dribbling) (void)::send(s, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  const auto env = std::map<std::string, std::string>{{"VELMORA_BASE_URL", origin()},
                                                      {"VELMORA_TOKEN", personalToken()}};
  for (int round = 0; round < 3; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto r = vmr({"stack", "list"}, env);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No stacks yet.\n");
    std::cout << "stack list beside 120 stalled clients: " << took.count() << " ms\n";
  }
  done = true;
  dribbler.join();
  for (int s : dribbling) ::close(s);
  for (int s : quiet) ::close(s);
}

// Idle connections by the thousand, on both ports of a service that may open 512 descriptors:
// each port closes the longest-idle ones past its share of the limit, so that a newcomer is
// still taken and answered, where accepting them all would leave no descriptor for anyone.
TEST_F(SlowClients, IdleConnectionsByTheThousandLeaveRoomForNewcomers) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 2600) GTEST_SKIP() << "the test needs 2600 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  LocalProcess small;
  testutil::TempDir dir{"vmr-idle"};
  std::filesystem::create_directories(dir / "data");
  std::filesystem::permissions(dir / "data", std::filesystem::perms::owner_all);
  small.limitOpenFiles(512);
  ASSERT_FALSE(small.start(dir / "data", 0, dir / "service.log"));
  std::vector<int> idle;
  for (int i = 0; i < 2400; ++i) {
    int s = connectTo(i % 2 ? small.appsPort() : small.port());
    if (s < 0) break;
    idle.push_back(s);
  }
  EXPECT_EQ(idle.size(), 2400u);
  auto r = vmr({"stack", "list"}, {{"VELMORA_BASE_URL", "http://127.0.0.1:" + std::to_string(small.port())},
                                   {"VELMORA_TOKEN", testutil::readFile(dir / "data" / "personal-token")}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No stacks yet.\n");
  rawhttp::Connection apps(small.appsPort());
  ASSERT_TRUE(apps.send("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"));
  EXPECT_EQ(apps.read(false, 5000).status, 404);
  for (int s : idle) ::close(s);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
