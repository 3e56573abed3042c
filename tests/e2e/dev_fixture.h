// `vmr-local dev` run as its own process (DevProcess), and a project of files written by the test
// for the tests of what dev does with a worker's code (TypeScript, source maps, the debugger). Each save goes
// through a new file and a rename, as many editors save; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/local_fixture.h"
#include "support/test_util.h"

namespace e2e {

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One run of `vmr-local dev`, its standard output and error in one file.
class DevProcess {
 public:
  ~DevProcess() { stop(SIGKILL); }

  void start(std::vector<std::string> args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& outFile) {
    out_ = outFile;
    args.insert(args.begin(), {VMR_LOCAL_BINARY, "dev"});
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    if (const char* path = std::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : envText) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Should the test end without stopping it (a crash), the service goes too.
      endWithTheTest(test, SIGTERM);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    ASSERT_GT(pid_, 0);
  }

  std::string output() const { return testutil::readFile(out_); }

  // The port after "PREFIX http://127.0.0.1:" once it was printed; 0 until then.
  int port(const std::string& prefix) const {
    std::smatch m;
    std::string text = output();
    if (!std::regex_search(text, m, std::regex("(^|\n)" + prefix + " http://127\\.0\\.0\\.1:(\\d+)\n")))
      return 0;
    return std::stoi(m[2]);
  }

  // Sends `sig` and waits (bounded) for the end; the exit status, or 128 + the signal.
  int stop(int sig = SIGINT) {
    if (pid_ <= 0) return -1;
    int status = stopProcess(pid_, sig);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// One run of `vmr-local dev` on a project with one worker, `api`, whose main the test names.
class DevProject : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(root_ / "home");
  }

  void TearDown() override {
    stop(SIGKILL);
    if (HasFailure()) std::cerr << "--- vmr-local dev ---\n" << output() << "---\n";
  }

  void manifest(const std::string& main) {
    write("velmora.yaml",
          "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n  api:\n    kind: worker\n"
          "    main: " + main + "\n");
  }

  void write(const std::string& rel, const std::string& content) {
    std::filesystem::path target = project() / rel;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::path temp = target;
    temp += ".swp";
    testutil::writeFile(temp, content);
    std::filesystem::rename(temp, target);
  }

  // Starts dev on the project, free ports for both of its ports, with `more` arguments.
  void start(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {project().string(), "--port", "0", "--apps-port", "0"};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_NO_FATAL_FAILURE(dev_.start(args,
                                       {{"HOME", (root_ / "home").string()},
                                        {"XDG_DATA_HOME", (root_ / "xdg").string()},
                                        {"GIT_CEILING_DIRECTORIES", root_.str()}},
                                       root_ / "dev.out"));
    started_ = true;
    ASSERT_TRUE(eventually([&] { return appsPort() > 0; })) << output();
  }

  int stop(int sig = SIGINT) { return dev_.stop(sig); }

  std::string output() const { return started_ ? dev_.output() : std::string(); }

  bool printed(const std::string& text, int seconds = 20) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
  }

  int appsPort() const { return dev_.port("workers on"); }

  // The worker's answer on the apps port: "STATUS BODY", or "" without one.
  std::string get(const std::string& path = "/", int seconds = 10) {
    httplib::Client c("127.0.0.1", appsPort());
    c.set_read_timeout(std::chrono::seconds(seconds));
    auto r = c.Get(path, {{"Host", "api.production.shop.localhost"}});
    return r ? std::to_string(r->status) + " " + r->body : "";
  }

  std::filesystem::path project() const { return root_ / "shop"; }

  testutil::TempDir root_{"vmr-dev-code"};
  DevProcess dev_;
  bool started_ = false;
};

}  // namespace e2e
