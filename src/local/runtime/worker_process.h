// One node process running one worker through the harness. The process starts with an empty
// environment, in its own process group, with read access to the harness and its own folder only;
// its start-up record goes in on standard input. Its output lines go to a sink. Destroying the
// object kills the whole group and reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace local::runtime {

struct LaunchSpec {
  std::string node = "node";   // looked up through PATH when it has no slash
  std::string harness;         // absolute path of harness.mjs
  std::string folder;          // the worker's own folder (its working directory)
  std::string startRecord;     // one line of JSON, without the newline
  int memoryMb = 128;
  std::chrono::milliseconds readyTimeout{15000};
};

// Receives each line the worker writes: `error` is true for standard error.
using OutputSink = std::function<void(bool error, std::string_view line)>;

class WorkerProcess {
 public:
  static std::expected<std::shared_ptr<WorkerProcess>, std::string> start(const LaunchSpec& spec,
                                                                          OutputSink sink);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  int port() const { return port_; }
  // False once the process ended or was killed; a dead process is replaced, never reused.
  bool alive() const { return alive_.load(); }
  // Kills the process group now (a request ran past its time limit, or the code was replaced).
  void kill();
  // Whether the process ends within `wait` (or has ended): a connection to it that closed
  // without an answer tells a process that died (past its memory, say) from one that lives on.
  bool endsWithin(std::chrono::milliseconds wait);

 private:
  WorkerProcess() = default;
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::atomic<bool> alive_{true};
  OutputSink sink_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool readyKnown_ = false;  // the harness said where it listens, or the process ended
  bool ended_ = false;       // its output closed: the process is gone
};

}  // namespace local::runtime
