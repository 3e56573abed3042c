/*
 * Runs child processes for tests with a chosen environment, input and signal, gathers what they
 * print, and handles scratch directories and whole-file reads and writes. Argument and environment
 * arrays are built before the fork, so the child has little left to do but rewire its descriptors,
 * change directory and exec. The parent then feeds piped input, and a single poll loop drains both
 * output streams, types into the pseudo-terminal, sends the requested signal and enforces the
 * timeout. The child is reaped after that loop ends, by end of file on both streams or by the
 * timeout.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
  // them; path_ takes the name it produced.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped; an exception leaving the destructor would end
  // the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  ss << f.rdbuf();
  return ss.str();
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies on 0, 1 and 2
  // stay open. A write end of its own input pipe left in the child would keep it from seeing end
  // of input.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  if (!opts.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else if (const char* path = std::getenv("PATH")) {
    env["PATH"] = path;
  }
  // Removal comes before setting, so a variable named in both options ends up set.
  for (const auto& k : opts.unsetEnv) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers refer into envStrings, which must not grow once they are taken.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int ptyMaster = -1, ptySlave = -1;
  if (opts.ttyInput && ::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");

  pid_t pid = ::fork();
  if (pid == 0) {
    if (ptySlave >= 0) {
      ::setsid();
      ::dup2(ptySlave, 0);
      ::close(ptySlave);
      ::close(ptyMaster);
    } else if (opts.stdinData) {
      ::dup2(inPipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (ptySlave >= 0) ::close(ptySlave);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (opts.stdinData) {
    // Small inputs fit in the pipe buffer; write then close so the child sees end of input.
    const std::string& d = *opts.stdinData;
    std::size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (off < d.size()) {
      auto n = ::write(inPipe[1], d.data() + off, d.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(inPipe[1]);

  ProcessResult res;
  auto start = std::chrono::steady_clock::now();
  bool signalled = false;
  // poll skips negative descriptors, which is how an absent terminal and a finished stream drop
  // out.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {ptyMaster, POLLIN, 0}};
  int open = 2;
  bool typed = !opts.ttyInput;
  std::chrono::steady_clock::time_point seenPrompt{};
  while (open > 0) {
    // The pause is measured across loop turns instead of slept, so output is still drained
    // meanwhile.
    if (!typed && (opts.ttyWaitFor.empty() || res.err.find(opts.ttyWaitFor) != std::string::npos)) {
      // Give the program a moment after its prompt to switch the terminal's echo off.
      if (seenPrompt == std::chrono::steady_clock::time_point{}) seenPrompt = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - seenPrompt >= std::chrono::milliseconds(150)) {
        [[maybe_unused]] auto n = ::write(ptyMaster, opts.ttyInput->data(), opts.ttyInput->size());
        typed = true;
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (opts.signal && !signalled && elapsed >= opts.signalAfter) {
      ::kill(pid, opts.signal);
      signalled = true;
    }
    if (elapsed >= opts.timeout) {
      ::kill(pid, SIGKILL);
      res.timedOut = true;
      break;
    }
    // The 20 ms limit brings the loop back to its time checks even when the child is silent.
    int r = ::poll(fds, ptyMaster >= 0 ? 3 : 2, 20);
    if (r <= 0) continue;
    if (ptyMaster >= 0 && (fds[2].revents & POLLIN)) {
      char buf[4096];
      auto n = ::read(ptyMaster, buf, sizeof buf);
      if (n > 0) res.tty.append(buf, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  if (ptyMaster >= 0) ::close(ptyMaster);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL at the timeout reports 128 + 9 = 137.
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.exitCode = 128 + WTERMSIG(status);
  return res;
}

}  // namespace testutil
