#include "local/runtime/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "local/runtime/load_failure.h"
#include "support/file.h"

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
// How often a process's resident memory is compared with its limit.
constexpr std::chrono::milliseconds kMemoryWatch{50};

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
  struct Pipes {
    Pipe in, out, err;
  };
  auto pipes = std::make_shared<Pipes>();
  if (!pipes->in.open() || !pipes->out.open() || !pipes->err.open()) return std::unexpected("cannot create pipes");

  // The permission model keeps the worker away from every file but the harness and its own
  // folder; child processes, worker threads and native add-ons are refused by it too. It is the
  // second wall: the sandbox around the process is the first.
  const sandbox::Launcher& launcher = *spec.launcher;
  sandbox::Job job;
  job.folder = spec.folder;
  job.arguments = {"--no-warnings",
                   "--permission",
                   "--allow-fs-read=" + launcher.harnessPath(),
                   "--allow-fs-read=" + launcher.folderPath(spec.folder) + "/",
                   "--allow-net",
                   fmt::format("--max-old-space-size={}", spec.memoryMb)};
  // Only while asked for: the inspector runs any code it is sent, so the permission model holds it
  // back otherwise. It listens on loopback, which the sandbox shares with the machine.
  if (spec.inspect) job.arguments.insert(job.arguments.end(), {"--allow-inspector", "--inspect=127.0.0.1:0"});
  job.arguments.push_back(launcher.harnessPath());
  job.in = pipes->in.read.get();
  job.out = pipes->out.write.get();
  job.err = pipes->err.write.get();
  job.channel = spec.channel;
  job.limits = sandbox::workerLimits(spec.memoryMb);

  std::shared_ptr<WorkerProcess> p(new WorkerProcess());
  p->sink_ = std::move(sink);
  p->module_ = spec.module;
  p->places_ = spec.places;
  p->residentLimit_ = job.limits.residentBytes;
  // The sandbox dies with the thread that started it, so the thread that reads the process's
  // output, which lives exactly as long as the process, starts it.
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  // The thread owns the promise: it may still be inside set_value when this one goes on.
  p->reader_ = std::thread([raw = p.get(), spec, job = std::move(job), pipes, started = std::move(started)]() mutable {
    auto child = spec.launcher->start(job);
    pipes->in.read.close();
    pipes->out.write.close();
    pipes->err.write.close();
    if (!child) {
      started.set_value(child.error());
      return;
    }
    raw->child_ = std::move(*child);
    // The record is small, far below a pipe's buffer, so this write does not block.
    (void)support::writeAll(pipes->in.write.get(), spec.startRecord + "\n");
    pipes->in.write.close();
    int outFd = pipes->out.read.release(), errFd = pipes->err.read.release();
    started.set_value({});
    raw->readLoop(outFd, errFd);
  });
  if (std::string why = outcome.get(); !why.empty()) {
    p->reader_.join();
    p->alive_ = false;
    return std::unexpected(why);
  }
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
  if (!failure_.empty()) return readLoadFailure(failure_, afterFailure_, module_, places_.get()).text();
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
    if (!sink_) return;
    if (places_) {
      sink_(i == 1, places_->rewrite(line));
      return;
    }
    sink_(i == 1, line);
  };
  while (open > 0) {
    pollfd p[2] = {{fds[0].get(), POLLIN, 0}, {fds[1].get(), POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(kMemoryWatch.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    watchMemory();
    if (ready == 0) continue;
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

void WorkerProcess::watchMemory() {
  auto now = std::chrono::steady_clock::now();
  if (!child_ || residentLimit_ <= 0 || now < nextWatch_) return;
  nextWatch_ = now + kMemoryWatch;
  auto resident = child_->residentBytes();
  if (!resident || *resident <= residentLimit_) return;
  kill();
  if (sink_)
    sink_(true, fmt::format("The worker's process was stopped: it held {} MiB of memory, past its limit of {} MiB "
                            "(memory_mb and {} MiB for the engine).",
                            *resident >> 20, residentLimit_ >> 20, sandbox::kEngineHeadroomMb));
}

bool WorkerProcess::endsWithin(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return ready_.wait_for(lock, wait, [this] { return ended_; });
}

void WorkerProcess::kill() {
  alive_ = false;
  if (child_) child_->kill();
}

WorkerProcess::~WorkerProcess() {
  kill();
  // The output pipes close when the process is gone, which ends the reader; then it is reaped.
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

}  // namespace local::runtime
