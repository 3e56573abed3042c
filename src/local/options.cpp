/*
 * Turns the arguments into a CommandLine in one pass from left to right. Built-in defaults and the
 * environment go in first, the flags write over them, and what depends on the whole line is
 * settled after the loop. A leading "dev" fills cl.dev, which then decides which flags are
 * accepted. The first argument that cannot be used ends the pass with its message; a flag given
 * twice keeps its last value.
 */
#include "local/options.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "manifest/load.h"

namespace local {

namespace {

// from_chars skips no blanks, takes no "+" and stops at the first character that does not fit, so
// ptr must have reached the end: "8788" passes, "87x8" stops at the x and fails. A number too
// large for long fails through ec.
std::expected<long, std::string> number(const std::string& flag, const std::string& text, long min,
                                        long max) {
  long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < min || v > max)
    return std::unexpected(fmt::format("{} needs a whole number from {} to {}", flag, min, max));
  return v;
}

}  // namespace

std::expected<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.service.dataDir = defaultDataDir();
  cl.service.appsPort = 8788;
  // Set before the loop so that --engine wins over it; a variable that is set but empty counts as
  // unset.
  if (const char* engine = std::getenv("VMR_LOCAL_ENGINE"); engine && *engine) cl.service.engine = engine;
  std::size_t first = 0;
  bool stepGiven = false;
  // Counts in first place only: in "--port 1 dev" the word reaches the last branch as an unknown
  // argument.
  if (!args.empty() && args[0] == "dev") {
    cl.dev.emplace();
    first = 1;
  }
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Cut at the first "=", so "--data=a=b" gives "a=b"; a bare word such as "a=b" stays whole.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // The next argument is taken whatever it looks like, and ++i keeps the loop from reading it
    // again: "--data --port" names a folder "--port".
    auto takeValue = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
    } else if (arg == "--version") {
      cl.version = true;
    } else if (arg == "--port") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      auto n = number(arg, *v, 0, 65535);
      if (!n) return std::unexpected(n.error());
      cl.service.port = static_cast<int>(*n);
      if (cl.dev) cl.dev->portGiven = true;
    } else if (arg == "--data") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--data needs a directory");
      // "--data=~/x" reaches us with the "~" that the shell expands only in "--data ~/x".
      cl.service.dataDir = manifest::expandHome(*v);
      if (cl.dev) cl.dev->dataGiven = true;
    } else if (arg == "--apps-port") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      auto n = number(arg, *v, 0, 65535);
      if (!n) return std::unexpected(n.error());
      cl.service.appsPort = static_cast<int>(*n);
      if (cl.dev) cl.dev->appsPortGiven = true;
    } else if (arg == "--clock-scale") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      auto n = number(arg, *v, 1, 1000000);
      if (!n) return std::unexpected(n.error());
      cl.service.clockScale = static_cast<int>(*n);
    } else if (arg == "--step-ms") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      auto n = number(arg, *v, 0, 60000);
      if (!n) return std::unexpected(n.error());
      cl.service.step = std::chrono::milliseconds(*n);
      // Read after the loop, where only a missing --step-ms gives dev a step of 0.
      stepGiven = true;
    } else if (arg == "--engine") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--engine needs the path of a Node.js binary");
      cl.service.engine = manifest::expandHome(*v);
    } else if (arg == "--no-sandbox" && !inlineValue) {
      // With a value it is refused as unknown, so "--no-sandbox=false" does not turn the sandbox
      // off.
      cl.service.sandbox = false;
    } else if (arg == "--env" && cl.dev) {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--env needs an environment name");
      cl.dev->environment = *v;
    } else if (arg == "--inspect") {
      // A debugger is for the development loop only, never for a service that others deploy to.
      if (!cl.dev) return std::unexpected("--inspect is for vmr-local dev");
      // Takes no following argument: in "dev --inspect api", api becomes the project folder. Since
      // an empty value stands for every worker, "--inspect=" is refused rather than read that way.
      if (inlineValue && value.empty()) return std::unexpected("--inspect= needs a worker's name");
      cl.dev->inspect = value;
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      // The development loop talks to its own service over plain HTTP on 127.0.0.1.
      if (cl.dev) return std::unexpected(fmt::format("{} is not for vmr-local dev", arg));
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(fmt::format("{} needs a file", arg));
      (arg == "--tls-cert" ? cl.service.tlsCert : cl.service.tlsKey) = *v;
    } else if (cl.dev && !arg.starts_with("-") && !cl.dev->dir) {
      cl.dev->dir = arg;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  // Deployments of the development loop are not paced: each save is to answer at once.
  if (cl.dev && !stepGiven) cl.service.step = std::chrono::milliseconds(0);
  // Checked last because the two may come in either order.
  if (cl.service.tlsCert.empty() != cl.service.tlsKey.empty())
    return std::unexpected("--tls-cert and --tls-key go together");
  return cl;
}

}  // namespace local
