/*
 * Turns a path to a Node.js binary into an Engine record, or into a message saying why it cannot
 * be used. openEngine resolves the path, runs the binary with --version, compares the parsed
 * answer with kOldestEngine, and then has the dynamic loader list its libraries. bundledEngine
 * supplies a path when the user names none, and returns an empty string that openEngine answers
 * with advice on installing. The two parsers work on text alone and keep no state.
 */
#include "local/sandbox/engine.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "support/process.h"

namespace local::sandbox {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHowToGet =
    "bash scripts/install-engine.sh in vmr's source folder installs it; or name another with --engine FILE "
    "(or VMR_LOCAL_ENGINE)";

// Takes a number off the front of `text` and leaves the rest: "26.15.1" yields 26 and leaves
// ".15.1". Without a digit, or with a number too large for an int, it returns false and `text` is
// unchanged.
bool readNumber(std::string_view& text, int& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return true;
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<Version> parseVersion(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  // For "v26.15.1\n" the newline and the v are gone by now; 26, 15 and 1 are then read in turn,
  // and the empty rest passes the suffix check below.
  Version v;
  if (!readNumber(text, v.major) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!readNumber(text, v.minor) || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  if (!readNumber(text, v.patch)) return std::nullopt;
  // A pre-release or build suffix ("-nightly…") is allowed; anything else is not a version.
  if (!text.empty() && text.front() != '-' && text.front() != '+') return std::nullopt;
  return v;
}

std::vector<std::string> tracedLibraries(std::string_view ldTrace) {
  // Lines are "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x…)", "\t/lib64/ld-linux-x86-64.so.2
  // (0x…)" for the loader and "\tlinux-vdso.so.1 (0x…)" for the kernel's own, which has no file.
  std::vector<std::string> out;
  while (!ldTrace.empty()) {
    std::size_t nl = ldTrace.find('\n');
    std::string_view line = ldTrace.substr(0, nl);
    // A last line without a newline takes all that is left, so the loop ends there too.
    ldTrace.remove_prefix(nl == std::string_view::npos ? ldTrace.size() : nl + 1);
    if (auto arrow = line.find("=> "); arrow != std::string_view::npos) line.remove_prefix(arrow + 3);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::string_view path = line.substr(0, line.find(' '));
    // The vDSO's line starts with a name, not a slash, and drops out here; the loader's line has
    // no arrow but starts with its path, so it stays.
    if (path.starts_with('/')) out.emplace_back(path);
  }
  return out;
}

std::string bundledEngine() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // For /opt/bin/vmr-local this tries /opt/bin/lib/vmr-local/node, then /opt/lib/vmr-local/node.
  for (const fs::path& candidate :
       {exe.parent_path() / "lib/vmr-local/node", exe.parent_path().parent_path() / "lib/vmr-local/node"}) {
    if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec).string();
  }
  return {};
}

std::expected<Engine, std::string> openEngine(const std::string& given) {
  if (given.empty())
    return std::unexpected(fmt::format("No engine for the workers was installed with vmr-local (lib/vmr-local/node beside it); "
                                       "it needs Node.js {} or later, {}. {}",
                                       kOldestEngine.text(), kPinnedEngine.text(), kHowToGet));
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  if (ec || !fs::is_regular_file(path, ec))
    return std::unexpected(fmt::format("The engine {} does not exist. {}", given, kHowToGet));
  Engine engine;
  engine.path = path.string();
  support::RunOptions quiet;
  quiet.timeout = std::chrono::seconds(10);
  // An empty list, not an unset one: the engine is run with no variables of vmr-local's own
  // environment.
  quiet.environment = std::vector<std::string>{};
  auto ran = support::runProgram({engine.path, "--version"}, quiet);
  auto version = ran.ok() ? parseVersion(ran.out) : std::nullopt;
  if (!version)
    return std::unexpected(fmt::format("The engine {} does not run or print its version (Node.js {} is wanted). {}",
                                       engine.path, kPinnedEngine.text(), kHowToGet));
  engine.version = *version;
  if (engine.version < kOldestEngine)
    return std::unexpected(fmt::format(
        "The engine {} is Node.js {}; vmr-local runs workers on Node.js {} or later (it is tested with {}). {}",
        engine.path, engine.version.text(), kOldestEngine.text(), kPinnedEngine.text(), kHowToGet));
  // The dynamic loader lists what the program loads, without running it.
  support::RunOptions trace = quiet;
  // The copied options keep the ten-second limit; this variable makes glibc's loader print the
  // libraries and exit before the program's main.
  trace.environment = std::vector<std::string>{"LD_TRACE_LOADED_OBJECTS=1"};
  auto listed = support::runProgram({engine.path}, trace);
  if (!listed.ok()) return std::unexpected(fmt::format("cannot list the libraries of the engine {}", engine.path));
  engine.libraries = tracedLibraries(listed.out);
  return engine;
}

}  // namespace local::sandbox
