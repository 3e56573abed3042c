// One thread's wait on many sockets at once (epoll): each watched descriptor has a watcher that is
// told when it is ready or when its deadline passes first, and other threads hand the loop work
// through post(). It serves the apps port's idle connections and its quick exchanges, so that a
// request and its answer cost no thread switch.
//
// Watches are edge-triggered: a watcher is told when something happens (bytes come, room to
// write opens, the peer ends), not again until something more does, so it reads until a read
// comes up short. A connection stays registered with the kernel between watches (it is parked),
// so that watching it again costs no system call: that is most of what a request costs here.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "local/http1/connection.h"
#include "support/file.h"

namespace local::http1 {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // `events` are epoll's (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  virtual void ready(int fd, std::uint32_t events) = 0;
  virtual void expired(int fd) = 0;
};

class EventLoop {
 public:
  // run() returns when `stop` is raised.
  explicit EventLoop(const StopSignal& stop);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  bool valid() const { return epoll_.valid() && wake_.valid(); }

  // On the loop's thread (or before run()): `watcher` is told when `fd` becomes ready for
  // `events` or, first, when `deadline` passes. A second call for the same descriptor replaces
  // the first. The watcher must outlive the watch.
  void watch(int fd, std::uint32_t events, Deadline deadline, Watcher* watcher);
  void watch(Connection& connection, std::uint32_t events, Deadline deadline, Watcher* watcher);
  // No more calls for the connection, which stays registered for a later watch.
  void park(Connection& connection);
  // No more calls for `fd`, also none already gathered for this turn; before it is closed or
  // given to another thread.
  void forget(int fd);
  // From any thread: `task` runs on the loop's thread. Tasks still queued when the loop ends are
  // destroyed without running.
  void post(std::move_only_function<void()> task);
  void run();

 private:
  struct Entry {
    Watcher* watcher = nullptr;  // none while parked
    std::uint32_t events = 0;
    std::uint32_t generation = 0;  // tells a descriptor's old events from those of its reuse
    std::multimap<Deadline, int>::iterator timer;
  };
  // `mark`: the connection's record of its registration, when the descriptor is a connection's.
  void watchFd(int fd, std::uint32_t events, Deadline deadline, Watcher* watcher, Connection::LoopMark* mark);
  void expire();
  void runPosted();

  const StopSignal& stop_;
  support::UniqueFd epoll_;
  support::UniqueFd wake_;  // an eventfd that post() makes readable
  std::unordered_map<int, Entry> entries_;
  std::multimap<Deadline, int> timers_;
  std::uint32_t generations_ = 0;
  std::mutex postedMu_;
  std::vector<std::move_only_function<void()>> posted_;
};

}  // namespace local::http1
