// The real vmr-local, started as its own process on a free port with a temporary data folder, and
// the real vmr driven against it from a project folder with its own HOME, the way a developer
// would use the two on one machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/test_util.h"

namespace e2e {

// Called in a child between fork and exec, with the test process's id taken before the fork: the
// child gets `sig` when the test process ends, however it ends (a crash, an abort, SIGKILL), so
// that no service outlives its test. The kernel sends it when the thread that forked ends, so
// children are started from the test's own thread, never from one a test starts and joins. A
// test process gone before the request was made ends the child at once.
inline void endWithTheTest(pid_t testProcess, int sig) {
  ::prctl(PR_SET_PDEATHSIG, sig);
  if (::getppid() != testProcess) ::_exit(127);
}

// Sends `sig` to the child `pid` and reaps it; its exit status, or 128 + the signal that ended it.
// One that has not ended within 10 seconds is killed.
inline int stopProcess(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// One run of vmr-local. Standard error (the request log) goes to a file so that a busy service
// never blocks on a full pipe, and so that a test can read what the service logged.
class LocalProcess {
 public:
  LocalProcess() = default;
  LocalProcess(const LocalProcess&) = delete;
  LocalProcess& operator=(const LocalProcess&) = delete;
  ~LocalProcess() {
    if (pid_ > 0) stop();
  }

  // Starts the service and waits for its "listening on" line. Returns an explanation on failure.
  // `extraArgs` go after the usual ones (--tls-cert FILE --tls-key FILE, say).
  std::optional<std::string> start(const std::filesystem::path& dataDir, int port,
                                   const std::filesystem::path& logFile,
                                   const std::vector<std::string>& extraArgs = {}) {
    // The service ends with the thread that starts it (endWithTheTest): the test's main thread.
    if (::gettid() != ::getpid()) return "vmr-local is started from the test's main thread only";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return "cannot open " + logFile.string();
    }
    std::vector<std::string> args = {VMR_LOCAL_BINARY, "--port", std::to_string(port), "--data",
                                     dataDir.string(), "--step-ms", "1",
                                     "--apps-port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t test = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // SIGTERM, so that it stops its workers' processes on its way out.
      endWithTheTest(test, SIGTERM);
      if (openFiles_ > 0) {
        rlimit files{openFiles_, openFiles_};
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(log, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(log);
    if (pid < 0) {
      ::close(out[0]);
      return "fork failed";
    }
    pid_ = pid;
    stdout_ = out[0];

    // The lines are written once the ports are bound, so the service takes requests from then on.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::count(line.begin(), line.end(), '\n') < 2) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no \"listening on\" line within 15 seconds";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return "vmr-local ended before it listened: " + testutil::readFile(logFile);
      line.append(buf, static_cast<std::size_t>(n));
    }
    firstLine_ = line.substr(0, line.find('\n'));
    std::string prefix = "listening on http://127.0.0.1:";
    if (!firstLine_.starts_with(prefix)) prefix = "listening on https://127.0.0.1:";
    if (!firstLine_.starts_with(prefix)) return "unexpected first line: " + firstLine_;
    port_ = std::stoi(firstLine_.substr(prefix.size()));
    const std::string apps = "workers on http://127.0.0.1:";
    std::string second = line.substr(line.find('\n') + 1);
    if (!second.starts_with(apps)) return "unexpected second line: " + second;
    appsPort_ = std::stoi(second.substr(apps.size()));
    return std::nullopt;
  }

  // Stops the service with `sig` and returns its exit status (128 + signal when it was killed,
  // which happens only when it does not stop by itself within 10 seconds).
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    int status = stopProcess(pid_, sig);
    pid_ = -1;
    ::close(stdout_);
    stdout_ = -1;
    return status;
  }

  int port() const { return port_; }
  // Where deployed workers answer.
  int appsPort() const { return appsPort_; }
  const std::string& firstLine() const { return firstLine_; }
  // Arguments added to the next start (say, a faster clock).
  void setExtraArgs(std::vector<std::string> args) { extraArgs_ = std::move(args); }
  // The next start runs with at most `files` open descriptors (soft and hard limit alike).
  void limitOpenFiles(rlim_t files) { openFiles_ = files; }

 private:
  rlim_t openFiles_ = 0;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  int appsPort_ = 0;
  std::string firstLine_;
  std::vector<std::string> extraArgs_;
};

inline std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A running vmr-local, a home folder for vmr's credentials and a project folder that is a git
// repository on branch main. Nothing outside the temporary folder is read or written: vmr sees
// no inherited VELMORA_* or CI variables, and git stops at the temporary folder.
class LocalService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(home());
    startService(0);
    token_ = trimLineEnd(testutil::readFile(dataDir() / "personal-token"));
    ASSERT_FALSE(token_.empty());
    git({"init", "-q", "-b", "main"});
  }

  void TearDown() override {
    if (::testing::Test::HasFailure())
      std::cerr << "--- vmr-local log ---\n" << testutil::readFile(logFile()) << "---\n";
  }

  void startService(int port) {
    auto failed = service_.start(dataDir(), port, logFile(), serviceArgs_);
    ASSERT_FALSE(failed.has_value()) << *failed;
  }

  int stopService(int sig = SIGTERM) { return service_.stop(sig); }
  const LocalProcess& service() const { return service_; }
  LocalProcess& service() { return service_; }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path dataDir() const { return root_ / "data"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path project() const { return root_ / "shop"; }
  std::filesystem::path logFile() const { return root_ / "service.log"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  const std::string& personalToken() const { return token_; }

  testutil::ProcessOptions options() const {
    testutil::ProcessOptions o;
    o.cwd = project().string();
    o.clearEnv = true;
    o.env = {{"HOME", home().string()},
             {"GIT_CEILING_DIRECTORIES", root_.path().string()},
             {"GIT_CONFIG_NOSYSTEM", "1"}};
    return o;
  }

  // Runs vmr in the project folder; `env` adds variables (a token or origin, say).
  testutil::ProcessResult vmr(std::vector<std::string> args,
                              std::map<std::string, std::string> env = {}) const {
    auto o = options();
    for (auto& [k, v] : env) o.env[k] = v;
    args.insert(args.begin(), VMR_BINARY);
    return testutil::runProcess(args, o);
  }

  // Arguments added to vmr-local's command line; set before SetUp runs.
  std::vector<std::string> serviceArgs_;

  testutil::ProcessResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"});
    // runProcess runs the path as given; find git the way a shell would.
    args[0] = gitPath();
    auto r = testutil::runProcess(args, options());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  void commitAll(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  std::string head() const { return trimLineEnd(git({"rev-parse", "HEAD"}).out); }

  void writeProjectFile(const std::string& rel, const std::string& content) const {
    testutil::writeFile(project() / rel, content);
  }
  std::string readProjectFile(const std::string& rel) const {
    return testutil::readFile(project() / rel);
  }

 private:
  static std::string gitPath() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      std::filesystem::path p = std::filesystem::path(dir) / "git";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "git";
  }

  testutil::TempDir root_{"vmr-local-e2e"};
  LocalProcess service_;
  std::string token_;
};

// A decoded JSON document; a test failure when the text is not JSON.
inline support::Json parseJson(const std::string& text) {
  auto v = support::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : support::Json();
}

}  // namespace e2e
