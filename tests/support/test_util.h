// Shared helpers for tests: temporary directories, files, and running a real process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system temp folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vmr-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);

struct ProcessResult {
  int exitCode = -1;      // exit status, or 128+signal when killed by a signal
  std::string out;
  std::string err;
  std::string tty;  // what the pseudo-terminal showed (echo), when ttyInput was used
  bool timedOut = false;
};

struct ProcessOptions {
  std::string cwd;                                   // empty: the current directory
  std::map<std::string, std::string> env;            // set (or override) these variables
  std::vector<std::string> unsetEnv;                 // remove these variables
  bool clearEnv = false;                             // start from an empty environment (PATH kept)
  std::optional<std::string> stdinData;              // piped to standard input; nullopt: /dev/null
  // When set, standard input is a pseudo-terminal and this text is typed into it once standard
  // error contains `ttyWaitFor` (or at once when that is empty); what the terminal echoes back
  // is collected in `ProcessResult::tty`.
  std::optional<std::string> ttyInput;
  std::string ttyWaitFor;
  std::chrono::milliseconds timeout{20000};
  // When set, this signal is sent to the process after `signalAfter`.
  int signal = 0;
  std::chrono::milliseconds signalAfter{0};
};

// Runs `argv` (argv[0] is the program path) and collects its output.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace testutil
