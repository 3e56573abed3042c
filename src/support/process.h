// Running an outside program directly (no shell, so no argument is ever re-read as shell
// syntax) with its standard output captured and a hard time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct RunOptions {
  std::string dir = {};                     // working directory of the child; empty: ours
  std::chrono::milliseconds timeout{3000};  // then the child and its process group are killed
  std::size_t maxOutput = 1 << 20;          // standard output kept; the rest is read and dropped
  // The child's whole environment ("NAME=value" each); none: ours.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

struct RunResult {
  bool started = false;   // the program was found and executed
  bool timedOut = false;  // killed because the time limit passed
  int exitCode = -1;      // exit status when it exited normally, else -1
  std::string out;        // standard output (at most maxOutput bytes)

  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Starts argv[0], looked up through PATH when it has no slash, with the remaining arguments.
// Standard input and standard error are /dev/null. The child gets its own process group and
// default signal handling, so a time-out kill reaches anything it started too.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace support
