#include "local/options.h"

#include <charconv>

#include <fmt/format.h>

#include "manifest/load.h"

namespace local {

const char* const kUsage =
    "Usage: vmr-local [--port N] [--apps-port N] [--data DIR] [--step-ms N] [--clock-scale N]\n"
    "                 [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Runs the deployment service on this machine, on 127.0.0.1 only.\n"
    "\n"
    "Options:\n"
    "  --port N         port to listen on (default 8787; 0 picks a free one)\n"
    "  --apps-port N    where deployed workers answer (default 8788; 0 picks a free\n"
    "                   one), as http://WORKER.ENVIRONMENT.STACK.localhost:N/\n"
    "  --data DIR       data directory (default $XDG_DATA_HOME/vmr-local or\n"
    "                   ~/.local/share/vmr-local)\n"
    "  --step-ms N      pause between deployment steps in milliseconds (default 50)\n"
    "  --clock-scale N  run the clock of schedule and interval triggers N times\n"
    "                   faster (default 1)\n"
    "  --tls-cert FILE  serve HTTPS with this certificate chain (PEM)\n"
    "  --tls-key FILE   and this private key (PEM); give both or neither\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "The first line on standard output is \"listening on http://127.0.0.1:PORT\"\n"
    "(https with --tls-cert). The second is \"workers on http://127.0.0.1:PORT\",\n"
    "the apps port.\n"
    "On first start a personal token is written to DIR/personal-token (mode 0600).\n";

namespace {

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
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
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
    } else if (arg == "--data") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--data needs a directory");
      // "--data=~/x" reaches us with the "~" that the shell expands only in "--data ~/x".
      cl.service.dataDir = manifest::expandHome(*v);
    } else if (arg == "--apps-port") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      auto n = number(arg, *v, 0, 65535);
      if (!n) return std::unexpected(n.error());
      cl.service.appsPort = static_cast<int>(*n);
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
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(fmt::format("{} needs a file", arg));
      (arg == "--tls-cert" ? cl.service.tlsCert : cl.service.tlsKey) = *v;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  if (cl.service.tlsCert.empty() != cl.service.tlsKey.empty())
    return std::unexpected("--tls-cert and --tls-key go together");
  return cl;
}

}  // namespace local
