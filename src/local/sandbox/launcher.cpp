/*
 * Starts engine processes, inside bubblewrap or plainly, and gives each back as a Child that owns
 * it until destruction. Launcher::open finds the engine and bwrap, opens the files the sandbox
 * must hold and runs a trial start; each later start reuses those descriptors. A sandboxed start
 * goes through two pipes: one brings back the engine's pid, the other holds the engine until its
 * limits are set. ChildDescriptors numbers what the child inherits, and those numbers go into
 * bubblewrap's arguments, so they must be given out before the descriptors are prepared.
 */
#include "local/sandbox/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "local/sandbox/layout.h"
#include "support/spawn_setup.h"

namespace local::sandbox {
namespace fs = std::filesystem;
namespace {

// Bounds the wait for bubblewrap's info record and, separately, the trial run in probe().
constexpr auto kSandboxStart = std::chrono::seconds(10);
// Files an engine reads to resolve the names that a worker's fetch asks for.
constexpr const char* kNameFiles[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf"};

constexpr std::string_view kHowToAllow =
    "Workers run inside bubblewrap, which needs user namespaces that an unprivileged user may create: "
    "allow them (Debian: sysctl -w kernel.unprivileged_userns_clone=1; any Linux: user.max_user_namespaces "
    "above 0; where AppArmor restricts them: kernel.apparmor_restrict_unprivileged_userns=0; a chroot is "
    "refused them by the kernel: enter the system with pivot_root or as a container instead), or start "
    "vmr-local with --no-sandbox to run workers with the engine's permission flags only";

// Returns the first executable `name` in the colon-separated folders of `searchPath`, or of PATH
// when that is empty. Empty entries, which a shell would take as the current folder, are skipped.
// An empty result means it was not found.
std::string findOnPath(const std::string& name, const std::string& searchPath) {
  std::string path = searchPath;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  // The last entry sets `end` to the size and `start` one past it, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

support::UniqueFd openPath(const std::string& path, bool directory = false) {
  // O_PATH gives a handle on the file without read access to its contents. The handle keeps naming
  // the same file even if its path is later replaced.
  return support::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
}

// The descriptors a child starts with: each source lands on its own number, in order from 0.
// Every source is first copied above all those numbers, so that no later move overwrites one not
// yet moved; everything else is closed in the child.
class ChildDescriptors {
 public:
  // The job's own: standard input, output and error, then its channel as descriptor 3.
  explicit ChildDescriptors(const Job& job) {
    for (int fd : {job.in, job.out, job.err}) add(fd);
    if (job.channel >= 0) add(job.channel);
  }
  // Returns the number the source will have in the child: after the three standard ones and a
  // channel (0 to 3), the next source gets 4; without a channel it gets 3. Sources added after
  // prepare() would not reach the child.
  int add(int source) {
    sources_.push_back(source);
    return static_cast<int>(sources_.size()) - 1;
  }
  bool prepare(posix_spawn_file_actions_t& actions) {
    int above = static_cast<int>(sources_.size());
    for (int source : sources_) {
      // With six sources the copies get numbers from 6 up and the targets are 0 to 5. A copy thus
      // never equals its target, which matters because dup2 onto the same number would leave
      // close-on-exec set.
      int copy = ::fcntl(source, F_DUPFD_CLOEXEC, above);
      if (copy < 0) return false;
      copies_.emplace_back(copy);
    }
    for (std::size_t i = 0; i < copies_.size(); ++i)
      posix_spawn_file_actions_adddup2(&actions, copies_[i].get(), static_cast<int>(i));
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Runs after the moves, so it closes the copies and whatever else the child inherited, and
    // spares the numbers below `above`.
    posix_spawn_file_actions_addclosefrom_np(&actions, above);
#endif
    return true;
  }
  // Once the child runs: the copies would keep open what the child alone should hold (a pipe
  // whose end is then never seen).
  void release() { copies_.clear(); }

 private:
  std::vector<int> sources_;
  std::vector<support::UniqueFd> copies_;
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions,
                                        support::SpawnSetup& s) {
  // The child leads its own process group, so its pid is also the group's id, which Child::kill()
  // relies on.
  s.cleanSignalsOwnGroup();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* noEnvironment[] = {nullptr};
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // itself and does not report through errno.
  if (int rc = ::posix_spawn(&pid, args[0], &actions, &s.attr, args.data(), noEnvironment); rc != 0)
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// bubblewrap's info record, {"child-pid": N, …}: the pid of the process it started.
pid_t readChildPid(int fd) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + kSandboxStart;
  // The record may come in pieces, so reading goes on to its closing brace, the end of the pipe,
  // 4096 bytes or the deadline.
  while (text.find('}') == std::string::npos && text.size() < 4096) {
    // The time left is worked out anew each round, so interrupted calls and partial reads do not
    // stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t key = text.find("\"child-pid\"");
  if (key == std::string::npos) return -1;
  // From {"child-pid": 4711} the digits after the key give 4711. A number that does not fit leaves
  // `pid` at -1, which the caller takes as a failed start.
  std::size_t digits = text.find_first_of("0123456789", key);
  if (digits == std::string::npos) return -1;
  pid_t pid = -1;
  std::from_chars(text.data() + digits, text.data() + text.size(), pid);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait; without the retry the ended process would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Child::~Child() {
  // The kill comes first: waiting for a leader that still runs would block.
  kill();
  if (leader_ > 0) reap(leader_);
}

void Child::kill() {
  // The pidfd reaches the engine itself and cannot hit a later process with the same pid. The
  // negative pid below signals the leader's whole group; as the leader is reaped only in the
  // destructor, its number is not reused before then.
  if (enginePidfd_.valid()) ::syscall(SYS_pidfd_send_signal, enginePidfd_.get(), SIGKILL, nullptr, 0);
  if (leader_ > 0) ::kill(-leader_, SIGKILL);
}

std::optional<std::int64_t> Child::residentBytes() const {
  // A pidfd reads as ready once its process has ended: its pid may then name another.
  if (enginePidfd_.valid()) {
    pollfd p{enginePidfd_.get(), POLLIN, 0};
    // A timeout of zero only asks for the state now. An error counts like an ended process: no
    // figure is given.
    if (::poll(&p, 1, 0) != 0) return std::nullopt;
  }
  return sandbox::residentBytes(engine_);
}

std::expected<std::shared_ptr<const Launcher>, std::string> Launcher::open(const LauncherSettings& settings) {
  std::shared_ptr<Launcher> l(new Launcher());
  auto engine = openEngine(settings.engine.empty() ? bundledEngine() : settings.engine);
  if (!engine) return std::unexpected(engine.error());
  l->engine_ = std::move(*engine);
  l->harness_ = settings.harness;
  l->sandboxed_ = settings.sandbox;
  // Without a sandbox nothing below is needed: no bwrap, no held files and no trial run.
  if (!l->sandboxed_) return l;

  l->bwrap_ = findOnPath("bwrap", settings.searchPath);
  if (l->bwrap_.empty())
    return std::unexpected(
        "Workers run inside bubblewrap, which is not installed (no bwrap on PATH): install it "
        "(Debian: apt-get install bubblewrap, or bash scripts/install-deps.sh), or start vmr-local with "
        "--no-sandbox to run workers with the engine's permission flags only.");
  // Opens a file now and remembers where it belongs inside the sandbox. The launcher owns the
  // descriptor, so each start binds the same file.
  auto hold = [&](const std::string& path, std::string target) -> bool {
    auto fd = openPath(path);
    if (!fd.valid()) return false;
    l->held_.push_back({std::move(fd), std::move(target)});
    return true;
  };
  if (!hold(l->engine_.path, kEngineInside)) return std::unexpected(fmt::format("cannot open {}", l->engine_.path));
  // A library keeps its own path as the target, since the loader inside looks for it there.
  for (const auto& lib : l->engine_.libraries)
    if (!hold(lib, lib)) return std::unexpected(fmt::format("cannot open {}, which the engine loads", lib));
  if (!hold(l->harness_, kHarnessInside)) return std::unexpected(fmt::format("cannot open {}", l->harness_));
  for (const char* f : kNameFiles) (void)hold(f, f);  // a machine without one resolves without it
  // Must come after the files are held: probe() goes through start(), which binds them. An empty
  // answer means that the sandbox works.
  if (std::string why = l->probe(); !why.empty())
    return std::unexpected(fmt::format("The workers' sandbox cannot be made here ({}). {}.", why, kHowToAllow));
  return l;
}

// These two give paths as the worker's process sees them, so that arguments built from them hold
// in either mode.
std::string Launcher::harnessPath() const { return sandboxed_ ? kHarnessInside : harness_; }
std::string Launcher::folderPath(const std::string& folder) const { return sandboxed_ ? kFolderInside : folder; }

std::expected<std::unique_ptr<Child>, std::string> Launcher::start(const Job& job) const {
  return sandboxed_ ? startSandboxed(job) : startPlain(job);
}

std::expected<std::unique_ptr<Child>, std::string> Launcher::startPlain(const Job& job) const {
  support::SpawnSetup s;
  ChildDescriptors fds(job);
  if (!fds.prepare(s.actions)) return std::unexpected("cannot prepare the process's descriptors");
  // The change of folder happens in the child alone; vmr-local's own working directory stays as it
  // is.
  if (!job.folder.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, job.folder.c_str());
  std::vector<std::string> argv = {engine_.path};
  argv.insert(argv.end(), job.arguments.begin(), job.arguments.end());
  auto pid = spawn(argv, s.actions, s);
  fds.release();
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<Child> c(new Child());
  // Leader and engine are one process here, while in a sandbox the leader is bubblewrap and the
  // engine a process it started.
  c->leader_ = c->engine_ = *pid;
  c->enginePidfd_ = support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  // Without a sandbox there is no moment before the engine runs: the limits follow at once.
  (void)applyLimits(*pid, job.limits, false);
  return c;
}

std::expected<std::unique_ptr<Child>, std::string> Launcher::startSandboxed(const Job& job) const {
  // bubblewrap writes its record to `info` and waits on `block`. Both pipes are close-on-exec, so
  // the child gets just the ends handed to it by number.
  int info[2], block[2];
  if (::pipe2(info, O_CLOEXEC) != 0) return std::unexpected("cannot create pipes");
  support::UniqueFd infoRead(info[0]), infoWrite(info[1]);
  if (::pipe2(block, O_CLOEXEC) != 0) return std::unexpected("cannot create pipes");
  support::UniqueFd blockRead(block[0]), blockWrite(block[1]);
  support::UniqueFd folder;
  if (!job.folder.empty()) {
    folder = openPath(job.folder, true);
    if (!folder.valid()) return std::unexpected(fmt::format("cannot open {}", job.folder));
  }

  support::SpawnSetup s;
  ChildDescriptors fds(job);
  Layout layout;
  layout.infoFd = fds.add(infoWrite.get());
  layout.blockFd = fds.add(blockRead.get());
  // The layout names each file by its number in the child, so every add() has to come before
  // prepare() below.
  for (const Held& h : held_) layout.binds.push_back({fds.add(h.fd.get()), h.target});
  if (folder.valid()) {
    layout.binds.push_back({fds.add(folder.get()), kFolderInside});
    layout.workdir = kFolderInside;
  }
  if (!fds.prepare(s.actions)) return std::unexpected("cannot prepare the process's descriptors");

  std::vector<std::string> command = {kEngineInside};
  command.insert(command.end(), job.arguments.begin(), job.arguments.end());
  // Declared after the pipes, so an error return destroys it first: the process is killed and
  // reaped while the block pipe's write end is still open, and the engine is not let go by its
  // closing.
  std::unique_ptr<Child> c(new Child());
  std::vector<std::string> argv;
  argv.push_back(bwrap_);
  auto args = bwrapArguments(layout, command);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn(argv, s.actions, s);
  fds.release();
  if (!pid) return std::unexpected(pid.error());
  // With this end and the copies closed, the child side alone holds the info pipe open. If
  // bubblewrap dies early, readChildPid sees the end at once and does not wait out its ten
  // seconds.
  infoWrite.close();
  // Once the sandbox is gone no reader is left, so the write of the byte below cannot succeed.
  blockRead.close();
  c->leader_ = *pid;
  c->engine_ = readChildPid(infoRead.get());
  if (c->engine_ <= 0) return std::unexpected("the sandbox did not start");
  // Taken while the engine is still held back; from here on, signals and the liveness check go by
  // this descriptor, not by the pid.
  c->enginePidfd_ = support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, c->engine_, 0)));
  if (!c->enginePidfd_.valid()) return std::unexpected("the sandbox ended while starting");
  // The engine does not run before the byte on the block descriptor: its limits are set first,
  // in the namespace that counts its tasks alone. (vmr-local sets them as the process's own user
  // outside: a root without CAP_SYS_RESOURCE could not set them on another user's process.)
  if (!applyLimits(c->engine_, job.limits, true)) return std::unexpected("cannot set the limits of the worker's process");
  if (!support::writeAll(blockWrite.get(), "1")) return std::unexpected("the sandbox ended while starting");
  return c;
}

// Runs the engine with --version in a sandbox made as for a worker, but without a folder. Returns
// an empty string when it prints the version found outside, else the reason it did not.
std::string Launcher::probe() const {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "cannot create pipes";
  support::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return "cannot create pipes";
  support::UniqueFd errRead(err[0]), errWrite(err[1]);
  support::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Job job;
  job.arguments = {"--version"};
  job.in = in.get();
  job.out = outWrite.get();
  job.err = errWrite.get();
  auto child = start(job);
  // vmr-local's own write ends would keep the pipes from ever ending, and the loop below would run
  // to its deadline.
  outWrite.close();
  errWrite.close();
  // Both pipes end when the sandbox does; what bubblewrap said on the way is the reason.
  std::string said[2];
  support::UniqueFd* ends[2] = {&outRead, &errRead};
  auto deadline = std::chrono::steady_clock::now() + kSandboxStart;
  while ((ends[0]->valid() || ends[1]->valid()) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
    // An interrupted poll leaves `revents` at zero, so nothing is read and the loop goes round
    // again.
    if (::poll(p, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!ends[i]->valid() || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      ssize_t n = ::read(ends[i]->get(), buf, sizeof buf);
      if (n <= 0) {
        // Zero bytes mean that the last writer has closed; once both ends are closed the loop is
        // done.
        ends[i]->close();
      } else if (said[i].size() < 4096) {
        // Text beyond about 4 KB is still read but dropped, so a talkative child does not block on
        // a full pipe.
        said[i].append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  while (!said[1].empty() && (said[1].back() == '\n' || said[1].back() == ' ')) said[1].pop_back();
  // bubblewrap's own words say more than the general error from start(), so they win when there
  // are any.
  if (!child) return said[1].empty() ? child.error() : said[1];
  auto version = parseVersion(said[0]);
  // The versions must be equal, not merely readable: this shows that the engine bound inside is
  // the one checked before.
  if (version && *version == engine_.version) return {};
  if (!said[1].empty()) return said[1];
  return "the engine did not run inside it";
}

}  // namespace local::sandbox
