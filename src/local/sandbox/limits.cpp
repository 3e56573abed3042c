/*
 * Works out a worker's limits, sets those the kernel enforces on a process by pid, and reads that
 * process's resident memory from /proc. applyLimits leaves the resident-memory figure alone: it is
 * an amount to hold residentBytes' readings against.
 */
#include "local/sandbox/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "support/file.h"

namespace local::sandbox {

Limits workerLimits(int memoryMb) {
  Limits l;
  // Widened to 64 bits before the shift from MiB to bytes: 128 gives (128 + 96) << 20 = 234881024.
  l.residentBytes = (static_cast<std::int64_t>(memoryMb) + kEngineHeadroomMb) << 20;
  return l;
}

std::uint64_t bounded(int resource, std::uint64_t value) {
  rlimit own{};
  // An unreadable limit counts as no ceiling; prlimit then decides.
  if (::getrlimit(static_cast<__rlimit_resource>(resource), &own) != 0 || own.rlim_max == RLIM_INFINITY) return value;
  return std::min<std::uint64_t>(value, own.rlim_max);
}

bool applyLimits(pid_t pid, const Limits& limits, bool ownUserNamespace) {
  auto set = [pid](int resource, rlim_t value) {
    value = bounded(resource, value);
    // Soft and hard limit are equal, so the process cannot raise its own soft limit afterwards.
    rlimit r{value, value};
    return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &r, nullptr) == 0;
  };
  bool ok = set(RLIMIT_NOFILE, limits.openFiles) && set(RLIMIT_CORE, 0) && set(RLIMIT_FSIZE, 0);
  // The call stands left of && so that it is made even when an earlier limit failed.
  if (ownUserNamespace) ok = set(RLIMIT_NPROC, limits.tasks) && ok;
  return ok;
}

std::optional<std::int64_t> residentBytes(pid_t pid) {
  // statm's second field: resident pages.
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  text.remove_prefix(space + 1);
  std::int64_t pages = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  if (ec != std::errc()) return std::nullopt;
  return pages * ::sysconf(_SC_PAGESIZE);
}

}  // namespace local::sandbox
