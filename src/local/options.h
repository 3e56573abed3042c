// The command line of vmr-local.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "local/service.h"

namespace local {

struct CommandLine {
  ServiceOptions service;
  bool help = false;
  bool version = false;
};

extern const char* const kUsage;

// Reads --port N, --data DIR, --step-ms N, --tls-cert FILE, --tls-key FILE, --help and --version
// (also as --flag=value).
std::expected<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace local
