// What one worker process may use, counted by the kernel: resource limits set on the process
// before the engine starts, and its resident memory, read while it runs (the engine's heap limit
// alone leaves buffers, code and its own allocations unbounded).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace local::sandbox {

// The resident memory the engine needs beyond a worker's memory_mb: its code, its young
// generation, its threads' stacks and the harness (about 50 MiB idle on 26.x).
inline constexpr std::int64_t kEngineHeadroomMb = 96;

struct Limits {
  std::int64_t residentBytes = 0;  // 0: not watched
  std::uint64_t openFiles = 4096;  // descriptors (connections from the apps port's pool included)
  std::uint64_t tasks = 128;       // processes and threads, counted in the sandbox's own user namespace
};

// The limits of a worker with `memoryMb`.
Limits workerLimits(int memoryMb);

// `value`, or vmr-local's own hard limit of `resource` when that is lower: a hard limit is raised
// only with a capability that vmr-local may lack, even as root.
std::uint64_t bounded(int resource, std::uint64_t value);

// Sets open files, core dumps (none), file size (none: nothing may be written) and, when
// `ownUserNamespace` (the count is then the sandbox's alone), tasks on process `pid`. False when
// the kernel refused.
bool applyLimits(pid_t pid, const Limits& limits, bool ownUserNamespace);

// The resident memory of process `pid` in bytes; none when it is gone.
std::optional<std::int64_t> residentBytes(pid_t pid);

}  // namespace local::sandbox
