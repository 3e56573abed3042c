#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/file.h"
#include "support/spawn_setup.h"

extern char** environ;

namespace support {

namespace {

// Starts the child with stdout on `outFd`; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int outFd) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, options.dir.c_str());

  s.cleanSignalsOwnGroup();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), options.environment ? env.data() : environ) !=
      0)
    return -1;
  return pid;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  using namespace std::chrono;
  RunResult res;
  if (argv.empty()) return res;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return res;
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);
  // Both pipe ends are close-on-exec, so the child keeps just the copy on descriptor 1. The parent
  // drops its own write end next, or the read would never see end of file.
  pid_t pid = spawn(argv, options, writeEnd.get());
  (void)writeEnd.close();
  if (pid < 0) return res;
  res.started = true;

  // A pidfd lets one poll() wait for both the output and the exit; without one (old kernels)
  // the exit is checked on a short tick once the output has ended.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = steady_clock::now() + options.timeout;
  bool eof = false, exited = false;
  int status = 0;
  // An exit alone is not enough: output may still sit in the pipe, or a descendant may hold it
  // open until the deadline.
  while (!(eof && exited)) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      res.timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {readEnd.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Rounds up the truncated count: 2.7 ms left gives 2 and waits 3, not waking early.
    int wait = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    if (pidfd.get() < 0 && eof) wait = std::min(wait, 10);
    if (::poll(fds, n, wait) < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }

    if (!eof && fds[0].revents != 0) {
      char buf[8192];
      auto got = ::read(readEnd.get(), buf, sizeof buf);
      if (got > 0) {
        // Output past the cap is still read but dropped, so the child can't stall on a full pipe:
        // with a cap of 10000 and 8192 held, room is 1808, then 0.
        auto room = options.maxOutput - std::min(options.maxOutput, res.out.size());
        res.out.append(buf, std::min(static_cast<std::size_t>(got), room));
      } else if (got == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!res.timedOut && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return res;
}

}  // namespace support
