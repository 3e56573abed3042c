#include "local/sandbox/layout.h"

namespace local::sandbox {

std::vector<std::string> bwrapArguments(const Layout& layout, const std::vector<std::string>& command) {
  std::vector<std::string> a = {
      // New user, IPC, PID, UTS and cgroup namespaces, and a mount namespace of its own; the
      // network stays the machine's (workers may fetch; they reach vmr-local's bindings there).
      "--unshare-all", "--unshare-user", "--share-net",
      // No namespace may be made inside: the kernel's user-namespace code is no longer in reach.
      "--disable-userns",
      // Killed with vmr-local, however it ends; no terminal to write to.
      "--die-with-parent", "--new-session",
      // The engine is the namespace's first process: the pid vmr-local is told is the engine's,
      // and the sandbox holds nothing else to signal or trace.
      "--as-pid-1",
      "--hostname", "worker",
      // Nobody inside, whoever vmr-local is: no capability, no file of its own.
      "--uid", "65534", "--gid", "65534",
      // Nor in its bounding set, which vmr-local run as root would otherwise hand on.
      "--cap-drop", "ALL",
      "--tmpfs", "/",
  };
  for (const Bind& b : layout.binds) {
    a.insert(a.end(), {"--ro-bind-fd", std::to_string(b.fd), b.target});
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev",
                     // bubblewrap's /dev holds a writable shm folder: read-only like the rest.
                     "--remount-ro", "/dev", "--remount-ro", "/", "--chdir", layout.workdir});
  if (layout.infoFd >= 0) a.insert(a.end(), {"--info-fd", std::to_string(layout.infoFd)});
  if (layout.blockFd >= 0) a.insert(a.end(), {"--block-fd", std::to_string(layout.blockFd)});
  a.emplace_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

}  // namespace local::sandbox
