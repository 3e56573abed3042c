// What a sandboxed process sees, as bubblewrap's arguments: pure, so that every mount and
// namespace can be read in a test. The root is an empty read-only tmpfs holding only what the
// binds name (each an open descriptor, so that vmr-local's own owner-only folders need not be
// reachable by path for the user the sandbox runs as), a /proc of its own PID namespace and a
// minimal /dev; nothing in it is writable.
#pragma once

#include <string>
#include <vector>

namespace local::sandbox {

// Where things are inside.
inline constexpr const char* kEngineInside = "/engine/node";
inline constexpr const char* kHarnessInside = "/harness/harness.mjs";
inline constexpr const char* kFolderInside = "/worker";

struct Bind {
  int fd = -1;         // the descriptor's number in the sandbox's launcher
  std::string target;  // where it appears inside
};

struct Layout {
  std::vector<Bind> binds;  // read-only, in this order (a folder before what lies in it)
  std::string workdir = "/";
  int infoFd = -1;   // bubblewrap writes the process's pid here
  int blockFd = -1;  // and waits for a byte here before it starts the command
};

// bubblewrap's arguments (without the program's own name) up to and including `command`.
std::vector<std::string> bwrapArguments(const Layout& layout, const std::vector<std::string>& command);

}  // namespace local::sandbox
