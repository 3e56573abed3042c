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
};

struct CommandLine {
  ServiceOptions service;
  std::optional<DevOptions> dev;  // `vmr-local dev [DIR] ...`
  bool help = false;
  bool version = false;
};

// Reads the command lines that kUsage lists (options also as --flag=value).
std::expected<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace local
