#include "local/http1/tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace local::http1 {
namespace {

// One direction: what was read from `from` and not yet written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::string held;
  std::size_t sent = 0;  // of `held`
  bool ended = false;    // `from` closed or broke

  bool holding() const { return sent < held.size(); }

  // Reads what `from` has; false once it has closed or broken.
  void receive() {
    held.resize(kTunnelBuffer);
    sent = 0;
    for (;;) {
      ssize_t n = ::recv(from, held.data(), held.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        held.resize(static_cast<std::size_t>(n));
        return;
      }
      held.clear();
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      return;
    }
  }

  // Writes what `to` takes now; false when it is gone.
  bool deliver() {
    while (holding()) {
      ssize_t n = ::send(to, held.data() + sent, held.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      sent += static_cast<std::size_t>(n);
    }
    held.clear();
    sent = 0;
    return true;
  }
};

// What `d` still holds goes out to its `to`, for as long as `until` allows.
void drain(Direction& d, Deadline until) {
  while (d.holding()) {
    if (!d.deliver()) return;
    if (!d.holding()) return;
    pollfd p{d.to, POLLOUT, 0};
    int wait = millisecondsUntil(until);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
  }
}

}  // namespace

TunnelEnd tunnel(int clientFd, Connection& upstream, std::chrono::milliseconds drainFor) {
  Direction up;  // client -> upstream
  up.from = clientFd;
  up.to = upstream.fd();
  Direction down;  // upstream -> client
  down.from = upstream.fd();
  down.to = clientFd;
  // The upstream may have sent its first bytes with the head that switched protocols.
  down.held = std::string(upstream.unread());
  upstream.consume(down.held.size());
  const int stopFd = upstream.stopSignal().fd();

  for (;;) {
    if (upstream.stopSignal().raised()) return TunnelEnd::stopped;
    // A socket is read only while what came from it before is delivered: the other side's pace
    // sets its pace. A socket asked for nothing is left out of the wait (a hang-up it reports
    // would otherwise wake it over and over).
    pollfd fds[3] = {};
    auto watch = [](pollfd& p, int fd, bool read, bool write) {
      p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
      p.fd = p.events ? fd : -1;
    };
    watch(fds[0], clientFd, !up.holding() && !up.ended, down.holding());
    watch(fds[1], upstream.fd(), !down.holding() && !down.ended, up.holding());
    fds[2] = {stopFd, POLLIN, 0};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno != EINTR) return TunnelEnd::stopped;
    if (n <= 0) continue;
    if (fds[2].revents) return TunnelEnd::stopped;

    const short gone = POLLERR | POLLHUP;
    if ((fds[0].revents & (POLLOUT | gone)) && down.holding() && !down.deliver()) return TunnelEnd::clientClosed;
    if ((fds[1].revents & (POLLOUT | gone)) && up.holding() && !up.deliver()) return TunnelEnd::upstreamClosed;
    if ((fds[0].revents & (POLLIN | gone)) && !up.holding() && !up.ended) {
      up.receive();
      if (!up.deliver()) return TunnelEnd::upstreamClosed;
    }
    if ((fds[1].revents & (POLLIN | gone)) && !down.holding() && !down.ended) {
      down.receive();
      if (!down.deliver()) return TunnelEnd::clientClosed;
    }
    // One side has closed: what it sent before goes on, then the other side hears the end.
    for (Direction* d : {&up, &down}) {
      if (!d->ended) continue;
      drain(*d, after(drainFor));
      ::shutdown(d->to, SHUT_WR);
      return d == &up ? TunnelEnd::clientClosed : TunnelEnd::upstreamClosed;
    }
  }
}

}  // namespace local::http1
