#include "local/runtime/worker_module.h"

#include <fmt/format.h>

#include "support/file.h"

namespace local::runtime {

std::string modulePath(const std::string& folder) { return folder + "/worker.mjs"; }

std::expected<void, std::string> writeModule(const std::string& folder, const DeployedWorker& w) {
  std::string source = w.main.empty() ? std::string("worker.mjs") : w.main;
  std::erase_if(source, [](char c) { return c == '\n' || c == '\r'; });
  // On a line of its own after the code, so that no line or column of the code moves.
  std::string text = fmt::format("{}\n//# sourceURL={}\n", w.code, source);
  if (!support::writeNewFile(modulePath(folder), text, 0600)) return std::unexpected("cannot write the worker's code");
  return {};
}

void describeModule(support::Object& record, const std::string& folder, const DeployedWorker& w) {
  record["module"] = modulePath(folder);
  if (!w.main.empty()) record["source"] = w.main;
}

}  // namespace local::runtime
