#include "local/runtime/worker_module.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/file.h"

namespace local::runtime {

bool erasesTypes(std::string_view main) { return main.ends_with(".ts") || main.ends_with(".mts"); }

std::string modulePath(const std::string& folder, std::string_view main) {
  // The engine erases types by the file's name only; .mts, like .mjs, is always an ES module.
  return folder + (erasesTypes(main) ? "/worker.mts" : "/worker.mjs");
}

std::expected<void, std::string> writeModule(const std::string& folder, const DeployedWorker& w) {
  std::string source = w.main.empty() ? std::string("worker.mjs") : w.main;
  std::erase_if(source, [](char c) { return c == '\n' || c == '\r'; });
  // On a line of its own after the code, so that no line or column of the code moves, and after
  // any sourceMappingURL comment, which it leaves as it is: the map keeps working.
  std::string text = fmt::format("{}\n//# sourceURL={}\n", w.code, source);
  // Readable, never writable, by the unprivileged user the sandbox runs workers as when vmr-local
  // is root; the owner-only folders above keep every other user out.
  if (!support::writeNewFile(modulePath(folder, w.main), text, 0644) || ::chmod(folder.c_str(), 0755) != 0)
    return std::unexpected("cannot write the worker's code");
  return {};
}

void describeModule(support::Object& record, const std::string& folder, const DeployedWorker& w) {
  record["module"] = modulePath(folder, w.main);
  if (!w.main.empty()) record["source"] = w.main;
}

}  // namespace local::runtime
