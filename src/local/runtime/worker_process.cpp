#include "local/runtime/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "local/runtime/load_failure.h"
#include "support/file.h"
#include "support/spawn_setup.h"

namespace local::runtime {
namespace {

// The harness's own lines on standard output (share/vmr-local/harness.mjs): where it listens, that a
// check loaded the module, or why the module cannot start (JSON).
constexpr std::string_view kReadyMarker = "\x1evmr-harness ";
constexpr std::string_view kLoadedMarker = "\x1evmr-harness-loaded";
constexpr std::string_view kFailedMarker = "\x1evmr-harness-failed ";
constexpr std::size_t kMaxLine = 16 * 1024;
// The engine's report of a syntax error: the place, the line of code, the caret, the message.
constexpr std::size_t kReportLines = 8;

struct Pipe {
  support::UniqueFd read, write;
  bool open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read = support::UniqueFd(p[0]);
    write = support::UniqueFd(p[1]);
    return true;
  }
};

}  // namespace

std::expected<std::shared_ptr<WorkerProcess>, std::string> WorkerProcess::spawn(
    const LaunchSpec& spec, OutputSink sink) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return std::unexpected("cannot create pipes");

  // The permission model keeps the worker away from every file but the harness and its own
  // folder; child processes and native add-ons are refused by it too.
  std::vector<std::string> argv = {spec.node,
                                   "--no-warnings",
                                   "--experimental-permission",
                                   "--allow-fs-read=" + spec.harness,
                                   "--allow-fs-read=" + spec.folder + "/",
                                   fmt::format("--max-old-space-size={}", spec.memoryMb),
                                   spec.harness};
  support::SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&s.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err.write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&s.actions, spec.folder.c_str());
  s.cleanSignalsOwnGroup();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* noEnvironment[] = {nullptr};

  std::shared_ptr<WorkerProcess> p(new WorkerProcess());
  p->sink_ = std::move(sink);
  p->module_ = spec.module;
  if (int rc = posix_spawnp(&p->pid_, args[0], &s.actions, &s.attr, args.data(), noEnvironment);
      rc != 0) {
    p->pid_ = -1;
    return std::unexpected(fmt::format("cannot start {}: {}{}", spec.node, std::strerror(rc),
                                       rc == ENOENT ? " (vmr-local runs workers with Node.js; install it)" : ""));
  }
  in.read.close();
  out.write.close();
  err.write.close();
  // The record is small, far below a pipe's buffer, so this write does not block.
  (void)support::writeAll(in.write.get(), spec.startRecord + "\n");
  in.write.close();

  int outFd = out.read.release(), errFd = err.read.release();
  p->reader_ = std::thread([raw = p.get(), outFd, errFd] { raw->readLoop(outFd, errFd); });
  return p;
}

std::expected<std::shared_ptr<WorkerProcess>, std::string> WorkerProcess::start(
    const LaunchSpec& spec, OutputSink sink) {
  auto p = spawn(spec, std::move(sink));
  if (!p) return p;
  if (!(*p)->waitForStart(spec.readyTimeout)) return std::unexpected("the worker did not start in time");
  if ((*p)->port_ <= 0) return std::unexpected((*p)->whyNotStarted());
  return p;
}

std::expected<void, std::string> WorkerProcess::check(const LaunchSpec& spec) {
  // What the module prints while it loads is not the output of any running worker.
  auto p = spawn(spec, nullptr);
  if (!p) return std::unexpected(p.error());
  if (!(*p)->waitForStart(spec.readyTimeout))
    return std::unexpected(fmt::format("the module did not finish loading within {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(spec.readyTimeout).count()));
  if (!(*p)->loaded_) return std::unexpected((*p)->whyNotStarted());
  return {};
}

bool WorkerProcess::waitForStart(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, timeout, [&] { return readyKnown_; })) return false;
  // A failed start is explained by the lines before the end; wait for the end (it is near).
  if (!failure_.empty()) ready_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
  return true;
}

std::string WorkerProcess::whyNotStarted() {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return readLoadFailure(failure_, afterFailure_, module_).text();
  if (!lastError_.empty()) return fmt::format("the worker's process ended while starting: {}", lastError_);
  return "the worker's process ended while starting";
}

void WorkerProcess::readLoop(int outFd, int errFd) {
  support::UniqueFd fds[2] = {support::UniqueFd(outFd), support::UniqueFd(errFd)};
  std::string pending[2];
  int open = 2;
  auto emit = [this](int i, std::string_view line) {
    if (i == 0 && line.starts_with(kReadyMarker) && !readyKnown_) {
      std::string_view digits = line.substr(kReadyMarker.size());
      int port = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
      std::lock_guard lock(mu_);
      port_ = port;
      readyKnown_ = true;
      ready_.notify_all();
      return;
    }
    if (i == 0 && line == kLoadedMarker) {
      std::lock_guard lock(mu_);
      loaded_ = true;
      readyKnown_ = true;
      ready_.notify_all();
      return;
    }
    if (i == 0 && line.starts_with(kFailedMarker)) {
      std::lock_guard lock(mu_);
      failure_ = line.substr(kFailedMarker.size());
      return;
    }
    // After a failure the engine may report it on standard error: that goes into the failure's
    // text, not into the output as lines of the runtime's own paths.
    if (i == 1 && !failure_.empty()) {
      std::lock_guard lock(mu_);
      if (afterFailure_.size() < kReportLines) afterFailure_.emplace_back(line);
      return;
    }
    // The engine ends its report of an uncaught error with its version: not the reason.
    if (i == 1 && !line.empty() && !line.starts_with("Node.js v")) {
      std::lock_guard lock(mu_);
      lastError_ = line;
    }
    if (sink_) sink_(i == 1, line);
  };
  while (open > 0) {
    pollfd p[2] = {{fds[0].get(), POLLIN, 0}, {fds[1].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].valid() || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!pending[i].empty()) emit(i, pending[i]);
        pending[i].clear();
        fds[i].close();
        --open;
        continue;
      }
      pending[i].append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending[i].find('\n')) != std::string::npos) {
        emit(i, std::string_view(pending[i]).substr(0, nl));
        pending[i].erase(0, nl + 1);
      }
      // A line without an end is cut rather than kept growing.
      if (pending[i].size() > kMaxLine) {
        emit(i, std::string_view(pending[i]).substr(0, kMaxLine));
        pending[i].clear();
      }
    }
  }
  alive_ = false;
  std::lock_guard lock(mu_);
  readyKnown_ = true;
  ended_ = true;
  ready_.notify_all();
}

bool WorkerProcess::endsWithin(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return ready_.wait_for(lock, wait, [this] { return ended_; });
}

void WorkerProcess::kill() {
  alive_ = false;
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

WorkerProcess::~WorkerProcess() {
  kill();
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The output pipes close when the group is gone, which ends the reader.
  if (reader_.joinable()) reader_.join();
}

}  // namespace local::runtime
