// One engine process running one worker through the harness, started by the sandbox's launcher
// (local/sandbox/launcher.h) with an empty environment and read access to the harness and its own
// folder only; its start-up record goes in on standard input. Its resident memory is watched while
// it runs. Its output lines go to a sink, except the
// harness's own: where it listens, or why the module cannot start (with the engine's report of a
// syntax error after it). Destroying the object kills the whole group and reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/runtime/source_places.h"
#include "local/sandbox/launcher.h"

namespace local::runtime {

struct LaunchSpec {
  std::shared_ptr<const sandbox::Launcher> launcher;
  std::string folder;          // the worker's own folder (its working directory)
  std::string startRecord;     // one line of JSON, without the newline
  std::string module;          // the module's path as the process sees it, as the engine names it in a syntax error
  int channel = -1;            // its end of its bindings channel, its descriptor 3; -1: none (a load check)
  int memoryMb = 128;
  std::chrono::milliseconds readyTimeout{15000};
  // Names places in the code as the repository does, in its output and in why it cannot start;
  // null: as the engine names them.
  std::shared_ptr<const SourcePlaces> places;
  // Opens the engine's inspector on 127.0.0.1, on a free port (the engine says which on standard
  // error: "Debugger listening on ws://127.0.0.1:PORT/ID").
  bool inspect = false;
};

// Receives each line the worker writes: `error` is true for standard error.
using OutputSink = std::function<void(bool error, std::string_view line)>;

class WorkerProcess {
 public:
  // Starts the process and waits until it listens; the error says why it did not.
  static std::expected<std::shared_ptr<WorkerProcess>, std::string> start(const LaunchSpec& spec,
                                                                          OutputSink sink);
  // Runs the harness in check mode (the start record says so) until it has loaded the module and
  // ended, within `spec.readyTimeout`; the error says why the module cannot start.
  static std::expected<void, std::string> check(const LaunchSpec& spec);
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
  static std::expected<std::shared_ptr<WorkerProcess>, std::string> spawn(const LaunchSpec& spec,
                                                                          OutputSink sink);
  void readLoop(int outFd, int errFd);
  // Stops the process once it holds more resident memory than its limit.
  void watchMemory();
  // Waits until the harness said how its start went, or the process ended.
  bool waitForStart(std::chrono::milliseconds timeout);
  // Why the process did not come up, once it said so or ended.
  std::string whyNotStarted();

  // Set by the reader thread before start() returns; the process dies with that thread.
  std::unique_ptr<sandbox::Child> child_;
  std::int64_t residentLimit_ = 0;
  std::chrono::steady_clock::time_point nextWatch_{};
  int port_ = 0;
  std::atomic<bool> alive_{true};
  OutputSink sink_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool readyKnown_ = false;  // the harness listens, loaded the module or failed, or the process ended
  bool loaded_ = false;      // a check loaded the module
  bool ended_ = false;       // its output closed: the process is gone
  std::string module_;
  std::shared_ptr<const SourcePlaces> places_;
  std::string failure_;                    // the JSON of the harness's failure line
  std::vector<std::string> afterFailure_;  // standard error after it: the engine's own report
  std::string lastError_;                  // the last line on standard error, for an end unexplained
};

}  // namespace local::runtime
