#include "compat/random_bytes.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace compat {

namespace {

// Reads all of `out` from /dev/urandom; false when it cannot be opened or read.
bool fromUrandom(std::span<std::byte> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

void fillRandom(std::span<std::byte> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may be interrupted: loop on short reads.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (fromUrandom(out.subspan(done))) return;
      std::abort();
    }
  }
}

std::uint32_t random32() noexcept {
  std::uint32_t value;
  fillRandom(std::as_writable_bytes(std::span(&value, 1)));
  return value;
}

}  // namespace compat
