// Starts worker processes: the engine inside bubblewrap (layout.h), in a user namespace of its own
// where it is an unprivileged user, with the kernel's limits set before the engine runs
// (limits.h); or,
// when the user asked for it with --no-sandbox, the engine alone with its permission flags.
// Opened once at start: a machine where the sandbox cannot be made is told why then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/sandbox/engine.h"
#include "local/sandbox/limits.h"
#include "support/file.h"

namespace local::sandbox {

struct LauncherSettings {
  std::string engine;    // the engine to run (engine.h); empty: the bundled one
  std::string harness;   // absolute path of harness.mjs
  bool sandbox = true;   // false: --no-sandbox
  std::string searchPath;  // where bwrap is looked for; empty: $PATH
};

// One started process. Destroying it kills the engine and reaps what vmr-local started.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the engine now (and the sandbox around it).
  void kill();
  // The engine's resident memory; none once it is gone.
  std::optional<std::int64_t> residentBytes() const;

 private:
  friend class Launcher;
  Child() = default;
  pid_t leader_ = -1;  // vmr-local's own child: the engine, or the sandbox's first program
  pid_t engine_ = -1;
  support::UniqueFd enginePidfd_;  // holds the engine's pid against reuse
};

struct Job {
  std::string folder;                   // the process's own folder (read-only, its working directory)
  std::vector<std::string> arguments;   // after the engine; paths as insidePath() gives them
  int in = -1, out = -1, err = -1;      // its standard input, output and error
  int channel = -1;                     // when given, its descriptor 3 (its bindings channel)
  Limits limits;
};

class Launcher {
 public:
  // Checks the engine and, unless settings.sandbox is false, that the sandbox can be made here.
  static std::expected<std::shared_ptr<const Launcher>, std::string> open(const LauncherSettings& settings);

  bool sandboxed() const { return sandboxed_; }
  // Where the process finds the harness and its folder.
  std::string harnessPath() const;
  std::string folderPath(const std::string& folder) const;

  // Starts `job` and returns once its engine runs under its limits. The calling thread must live
  // as long as the process: the sandbox dies with the thread that started it.
  std::expected<std::unique_ptr<Child>, std::string> start(const Job& job) const;

 private:
  Launcher() = default;
  std::expected<std::unique_ptr<Child>, std::string> startSandboxed(const Job& job) const;
  std::expected<std::unique_ptr<Child>, std::string> startPlain(const Job& job) const;
  // Runs the engine's --version in the sandbox: why it cannot be made, or nothing.
  std::string probe() const;

  Engine engine_;
  std::string harness_;
  bool sandboxed_ = false;
  std::string bwrap_;    // absolute
  // Descriptors of what every sandbox holds besides the worker's folder, with where each goes.
  struct Held {
    support::UniqueFd fd;
    std::string target;
  };
  std::vector<Held> held_;
};



}  // namespace local::sandbox
