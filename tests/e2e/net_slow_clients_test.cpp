// vmr-local with many clients that opened a connection and sent part of a request, then went
// quiet, or keep dribbling a byte at a time: other clients are still answered.
#ifdef VMR_LOCAL_BINARY

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace e2e {
namespace {

class SlowClients : public LocalService {
 protected:
  int connectToService() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(service().port()));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

TEST_F(SlowClients, StackListAnswersWhileManyRequestsHangHalfSent) {
  // Forty clients keep their request alive with a header byte every half second, so each holds a
  // worker for as long as the test runs; eight more sent a request line and went quiet. Five
  // times the eight that once froze the service.
  std::vector<int> dribbling, quiet;
  for (int i = 0; i < 48; ++i) {
    int s = connectToService();
    ASSERT_GE(s, 0);
    const char* start = i < 40 ? "GET /api/v1/stacks HTTP/1.1\r\nX-Slow: " : "GET /api/v1/stacks HTTP/1.1\r\n";
    ASSERT_GT(::send(s, start, std::strlen(start), MSG_NOSIGNAL), 0);
    (i < 40 ? dribbling : quiet).push_back(s);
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
    std::cout << "stack list beside 48 stalled clients: " << took.count() << " ms\n";
  }
  done = true;
  dribbler.join();
  for (int s : dribbling) ::close(s);
  for (int s : quiet) ::close(s);
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
