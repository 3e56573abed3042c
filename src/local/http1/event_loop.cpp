#include "local/http1/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace local::http1 {
namespace {

// Tokens in epoll's data: a descriptor and the generation of its watch.
constexpr std::uint64_t token(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}
constexpr int kStopToken = -2;
constexpr int kWakeToken = -3;

}  // namespace

EventLoop::EventLoop(const StopSignal& stop)
    : stop_(stop), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!valid()) return;
  epoll_event e{};
  e.events = EPOLLIN;  // level-triggered: they stay readable until dealt with
  e.data.u64 = token(kStopToken, 0);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.fd(), &e);
  e.data.u64 = token(kWakeToken, 0);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e);
}

void EventLoop::watch(int fd, std::uint32_t events, Deadline deadline, Watcher* watcher) {
  watchFd(fd, events, deadline, watcher, nullptr);
}

void EventLoop::watch(Connection& connection, std::uint32_t events, Deadline deadline, Watcher* watcher) {
  watchFd(connection.fd(), events, deadline, watcher, &connection.loopMark);
}

void EventLoop::watchFd(int fd, std::uint32_t events, Deadline deadline, Watcher* watcher,
                        Connection::LoopMark* mark) {
  events |= EPOLLET;
  auto it = entries_.find(fd);
  // An entry left for a descriptor number that was closed and given to a new connection since
  // (the kernel dropped the old registration with it) is not that connection's.
  if (it != entries_.end() && mark && (mark->loop != this || mark->generation != it->second.generation)) {
    forget(fd);
    it = entries_.end();
  }
  bool added = it == entries_.end();
  if (added) it = entries_.emplace(fd, Entry{nullptr, 0, ++generations_, timers_.end()}).first;
  Entry& entry = it->second;
  if (entry.timer != timers_.end()) timers_.erase(entry.timer);
  entry.timer = deadline != kNoDeadline ? timers_.emplace(deadline, fd) : timers_.end();
  entry.watcher = watcher;
  if (mark) *mark = {this, entry.generation};
  if (!added && entry.events == events) return;
  entry.events = events;
  epoll_event e{};
  e.events = events;
  e.data.u64 = token(fd, entry.generation);
  ::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
}

void EventLoop::park(Connection& connection) {
  auto it = entries_.find(connection.fd());
  if (it == entries_.end()) return;
  if (it->second.timer != timers_.end()) timers_.erase(it->second.timer);
  it->second.timer = timers_.end();
  it->second.watcher = nullptr;
}

void EventLoop::forget(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  if (it->second.timer != timers_.end()) timers_.erase(it->second.timer);
  entries_.erase(it);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void EventLoop::runPosted() {
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<std::move_only_function<void()>> tasks;
  {
    std::lock_guard lock(postedMu_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void EventLoop::expire() {
  auto now = Clock::now();
  // One at a time: a watcher told may forget or watch others, which changes the timers.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    int fd = timers_.begin()->second;
    Entry& entry = entries_.at(fd);
    timers_.erase(timers_.begin());
    entry.timer = timers_.end();
    entry.watcher->expired(fd);
  }
}

void EventLoop::run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  while (!stop_.raised()) {
    Deadline next = timers_.empty() ? kNoDeadline : timers_.begin()->first;
    int n = ::epoll_wait(epoll_.get(), events, kBatch, millisecondsUntil(next));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stop_.raised(); ++i) {
      int fd = static_cast<int>(static_cast<std::uint32_t>(events[i].data.u64));
      auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      if (fd == kStopToken) return;
      if (fd == kWakeToken) {
        runPosted();
        continue;
      }
      // A watcher told earlier in this turn may have forgotten this descriptor, or closed it and
      // had it reused by a new watch.
      auto it = entries_.find(fd);
      if (it == entries_.end() || it->second.generation != generation || !it->second.watcher) continue;
      it->second.watcher->ready(fd, events[i].events);
    }
    expire();
  }
}

}  // namespace local::http1
