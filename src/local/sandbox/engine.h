// The engine that runs workers: a Node.js binary, found next to vmr-local or named by the user,
// checked once at start for a version that has what the harness and the sandbox rely on (the
// permission model with its network switch), with the shared libraries it loads, which the
// sandbox must hold.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local::sandbox {

struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const;  // "26.15.1"
};

// The oldest engine vmr-local runs workers on, and the one it is built and tested with
// (scripts/install-engine.sh installs it).
inline constexpr Version kOldestEngine{26, 0, 0};
inline constexpr Version kPinnedEngine{26, 15, 1};

// "v26.15.1" as the engine's --version prints it (surrounding white space allowed).
std::optional<Version> parseVersion(std::string_view text);

struct Engine {
  std::string path;  // absolute, symbolic links resolved
  Version version;
  // Absolute paths of the shared libraries it loads, the dynamic loader's among them, each as the
  // loader names it (the sandbox puts each file at that path).
  std::vector<std::string> libraries;
};

// The engine installed with vmr-local: lib/vmr-local/node beside the executable or one folder up
// (the build tree, an installed prefix); empty when there is none.
std::string bundledEngine();

// Runs `path` to learn its version and libraries; refuses an engine older than kOldestEngine with
// a message that names what was found, what is wanted and how to get it.
std::expected<Engine, std::string> openEngine(const std::string& path);

// The libraries of `ldTrace`, the dynamic loader's listing (LD_TRACE_LOADED_OBJECTS) of a program.
std::vector<std::string> tracedLibraries(std::string_view ldTrace);

}  // namespace local::sandbox
