// The command line of vmr-local.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "local/service.h"
#include "local/usage.h"

namespace local {

// `vmr-local dev [DIR] [--env NAME]`: what it adds to the service's options.
struct DevOptions {
  std::optional<std::string> dir;          // the project folder; none: the current one
  std::string environment = "production";  // what each save deploys to
  bool dataGiven = false;                  // --data named the data folder
  bool portGiven = false;                  // --port named the API's port
  bool appsPortGiven = false;              // --apps-port named the workers' port
  // --inspect[=WORKER]: the workers whose processes open the engine's inspector (empty: every
  // one); none without it.
  std::optional<std::string> inspect;
};

struct CommandLine {
  ServiceOptions service;
  std::optional<DevOptions> dev;  // `vmr-local dev [DIR] ...`
  bool help = false;
  bool version = false;
};

// What vmr-local says at start, on standard error, when --no-sandbox runs workers without one.
inline constexpr const char* kNoSandboxWarning =
    "WARNING: --no-sandbox: workers run without the operating-system sandbox. Their code can read\n"
    "every file you can, signal your processes and outlive vmr-local; only the engine's\n"
    "permission flags stand in its way, and they do not hold against hostile code. Run only\n"
    "code you trust this way.\n";

// Reads the command lines that kUsage lists (options also as --flag=value).
std::expected<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace local
