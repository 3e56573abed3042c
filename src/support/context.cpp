/*
 * Cancellation is a flag plus a pipe: cancel() sets one and writes to the other, and no code here
 * reads the byte back, so the read end stays readable for later waits.
 */
#include "support/context.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace support {

Context::Context() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Context::~Context() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void Context::cancel() noexcept {
  // The flag goes first: a sleeper woken by the pipe rechecks it at once.
  cancelled_.store(true, std::memory_order_release);
  if (pipe_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
  }
}

bool Context::sleep(std::chrono::nanoseconds d) const {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + d;
  // A signal or the 2^30 ms cap (about twelve days) ends one poll early; the loop then waits for
  // what remains.
  while (!cancelled()) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (deadline <= steady_clock::now()) return true;
    // Round up so that a sub-millisecond remainder does not spin.
    int ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    pollfd p{pipe_[0], POLLIN, 0};
    int r = ::poll(&p, pipe_[0] >= 0 ? 1 : 0, ms);
    if (r < 0 && errno != EINTR) return !cancelled();
  }
  return false;
}

}  // namespace support
