// What /proc says of a process, for tests that watch vmr-local and its workers from outside.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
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

// The fixture's vmr-local: this test process's child of that name; -1 when there is none.
inline pid_t serviceProcess() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto f = statFields(pid);
    if (f.size() > 1 && std::stoi(f[1]) == ::getpid() && readProc("/proc/" + name + "/comm") == "vmr-local\n")
      return pid;
  }
  return -1;
}

}  // namespace e2e
