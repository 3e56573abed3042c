// vmr-local: the deployment service on the developer's machine.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "local/dev/dev_command.h"
#include "local/login_hint.h"
#include "local/options.h"
#include "local/service.h"
#include "support/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = local::parseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "vmr-local: %s\nRun `vmr-local --help` for usage.\n", cl.error().c_str());
    return 2;
  }
  if (cl->version) {
    std::printf("vmr-local %s\n", std::string(support::programVersion).c_str());
    return 0;
  }
  if (cl->help) {
    std::fputs(local::kUsage, stdout);
    return 0;
  }

  // Every connection and worker process costs descriptors: the soft limit (often 1024) is raised
  // to the hard one, which is what the machine allows this user.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Block the stop signals before any thread starts, so that every thread inherits the mask and
  // only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!cl->service.sandbox) std::fputs(local::kNoSandboxWarning, stderr);
  if (cl->dev) return local::dev::runDev(cl->service, *cl->dev, stopSignals);
  auto service = local::Service::start(cl->service);
  if (!service) {
    std::fprintf(stderr, "vmr-local: %s\n", service.error().c_str());
    return 1;
  }
  std::printf("listening on %s://127.0.0.1:%d\n", cl->service.tlsCert.empty() ? "http" : "https",
              (*service)->port());
  if ((*service)->appsPort() > 0) std::printf("workers on http://127.0.0.1:%d\n", (*service)->appsPort());
  std::printf("console on %s\n", (*service)->consoleAddress().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "personal token file: %s\n", (*service)->tokenFile().c_str());
  std::fprintf(stderr, "log in with: %s\n", local::loginCommand((*service)->port(), (*service)->tokenFile()).c_str());

  int received = 0;
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "stopping\n");
  (*service)->stop();
  return 0;
}
