// The event loop under the apps port: readiness and deadlines reach the right watcher even when a
// watcher changes what is watched in the middle of a turn, and work posted from other threads
// runs on the loop's thread or, once it has ended, not at all.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "local/http1/event_loop.h"

namespace {

using namespace std::chrono_literals;
using local::http1::EventLoop;
using local::http1::StopSignal;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd), fd = -1;
  }
  void fill() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

struct Recorder : local::http1::Watcher {
  std::function<void()> onReady, onExpired;
  int readies = 0, expiries = 0;
  void ready(int, std::uint32_t) override {
    ++readies;
    if (onReady) onReady();
  }
  void expired(int) override {
    ++expiries;
    if (onExpired) onExpired();
  }
};

TEST(EventLoop, AWatcherThatForgetsAnotherMidTurnKeepsItsEventsFromAnyNewWatch) {
  StopSignal stop;
  EventLoop loop(stop);
  ASSERT_TRUE(loop.valid());
  Pipe a, b;
  a.fill();
  b.fill();
  Recorder ra, rb, reused;
  auto pipes = std::make_unique<Pipe>();  // replaces the forgotten one, likely on its numbers
  // Whichever is told first forgets and closes the other, and watches a new, quiet descriptor
  // that may well get the closed one's number: the event gathered for the old one is dropped.
  auto takeOver = [&](Pipe& self, Pipe& other) {
    return [&] {
      loop.forget(self.fds[0]);
      loop.forget(other.fds[0]);
      other.closeBoth();
      pipes = std::make_unique<Pipe>();
      loop.watch(pipes->fds[0], EPOLLIN, local::http1::after(50ms), &reused);
    };
  };
  ra.onReady = takeOver(a, b);
  rb.onReady = takeOver(b, a);
  reused.onExpired = [&] { stop.raise(); };
  loop.watch(a.fds[0], EPOLLIN, local::http1::kNoDeadline, &ra);
  loop.watch(b.fds[0], EPOLLIN, local::http1::kNoDeadline, &rb);
  std::atomic<bool> ended{false};
  std::thread guard([&] {  // should the loop never end by itself
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
    stop.raise();
  });
  loop.run();
  ended = true;
  guard.join();
  EXPECT_EQ(ra.readies + rb.readies, 1);
  EXPECT_EQ(reused.readies, 0);
  EXPECT_EQ(reused.expiries, 1);
}

TEST(EventLoop, DeadlinesComeInOrderAndPostedWorkRunsOnTheLoopOnly) {
  StopSignal stop;
  EventLoop loop(stop);
  Pipe quiet1, quiet2;
  std::vector<int> order;
  Recorder late, early;
  late.onExpired = [&] { order.push_back(2); };
  early.onExpired = [&] { order.push_back(1); };
  loop.watch(quiet1.fds[0], EPOLLIN, local::http1::after(80ms), &late);
  loop.watch(quiet2.fds[0], EPOLLIN, local::http1::after(20ms), &early);

  std::atomic<bool> ranOnLoop{false};
  std::thread::id loopThread;
  std::thread poster([&] {
    std::this_thread::sleep_for(150ms);
    loop.post([&] {
      ranOnLoop = std::this_thread::get_id() == loopThread;
      stop.raise();
    });
  });
  loopThread = std::this_thread::get_id();
  loop.run();
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ranOnLoop);

  // After the loop has ended, work is dropped with what it holds, never run.
  auto held = std::make_shared<int>(0);
  bool ran = false;
  loop.post([held, &ran] { ran = true; });
  EXPECT_EQ(held.use_count(), 2);
  {
    EventLoop other(stop);
    other.post([held, &ran] { ran = true; });
  }
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_FALSE(ran);
}

}  // namespace
