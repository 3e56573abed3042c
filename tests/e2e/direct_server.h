// A worker module on node's own HTTP server (tests/fixtures/runtime/direct_server.mjs), on a port
// of its own, with nothing in between; stopped with the object. It runs on the pinned engine that
// vmr-local runs workers on, so what it answers is what the engine itself makes of a request.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e/local_fixture.h"

namespace e2e {

class DirectServer {
 public:
  explicit DirectServer(const std::string& workerFile) {
    const std::string server = std::string(VMR_FIXTURES_DIR) + "/runtime/direct_server.mjs";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithTheTest(test, SIGKILL);
      ::dup2(out[1], 1);
      ::execl(VMR_TEST_ENGINE, "node", server.c_str(), workerFile.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    for (int i = 0; i < 200 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') != std::string::npos) port_ = std::stoi(line);
  }
  ~DirectServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DirectServer(const DirectServer&) = delete;
  DirectServer& operator=(const DirectServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace e2e
