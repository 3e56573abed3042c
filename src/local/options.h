// The command line of vmr-local.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "local/service.h"
#include "local/usage.h"

namespace local {

struct CommandLine {
  ServiceOptions service;
  bool help = false;
  bool version = false;
};

// Reads the options that kUsage lists (also as --flag=value).
std::expected<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace local
