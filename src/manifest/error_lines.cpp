/*
 * Formats an error's details in their given order; details that differ only in code share one
 * line, and empty lines are dropped.
 */
#include "manifest/error_lines.h"

#include <algorithm>

namespace manifest {

std::vector<std::string> ErrorLines(const Error& e) {
  if (e.details.empty()) return {e.text()};
  std::vector<std::string> out;
  for (const auto& d : e.details) {
    std::string line = d.path.empty() || d.path == "<root>" ? d.message : d.path + ": " + d.message;
    if (!line.empty() && std::find(out.begin(), out.end(), line) == out.end()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace manifest
