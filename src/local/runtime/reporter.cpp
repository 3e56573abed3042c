#include "local/runtime/reporter.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "local/runtime/host_routing.h"

namespace local::runtime {
namespace {

// One write per report, so that lines of other threads never land inside it.
void writeLog(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs(text.c_str(), stderr);
}

}  // namespace

void LogReporter::workerLine(const std::string& key, bool, std::string_view text) {
  writeLog(fmt::format("[{}] {}\n", key, text));
}

void LogReporter::workerLive(const DeployedWorker& worker, int appsPort) {
  writeLog(liveLine(worker, appsPort) + "\n");
}

Reporter& reporterOr(Reporter* given) {
  static LogReporter log;
  return given ? *given : log;
}

}  // namespace local::runtime
