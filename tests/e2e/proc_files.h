// What /proc says of a process, for tests that watch vmr-local and its workers from outside.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::string readProc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/PID/stat after the command's name (which may hold blanks and parentheses):
// [0] is the state, [1] the parent, [11] and [12] the user and system time in clock ticks, [19]
// the start time.
inline std::vector<std::string> statFields(pid_t pid) {
  std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace e2e
