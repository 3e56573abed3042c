#include "local/runtime/worker_module.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "local/runtime/source_map.h"
#include "support/base64.h"
#include "support/file.h"

namespace local::runtime {
namespace {

// For a TypeScript main without a map of its own: a map of each line to the same line of `main`,
// with its text, so that a debugger shows the file as written, types and all, under the
// repository's name, rather than the engine's copy with its types blanked out. The engine
// itself never reads it (it erases types in place, so every place is where it was written).
std::string typeScriptMap(const DeployedWorker& w) {
  if (!erasesTypes(w.main) || SourceMap::hasMappingComment(w.code)) return {};
  std::string mappings = "AAAA";
  for (char c : w.code)
    if (c == '\n') mappings += ";AACA";
  support::Object map;
  map["version"] = 3;
  // Relative to the module the debugger names (FOLDER/worker.mts): the repository's path below it.
  map["sources"] = support::Array{support::Json(w.main)};
  map["sourcesContent"] = support::Array{support::Json(w.code)};
  map["names"] = support::Array();
  map["mappings"] = std::move(mappings);
  auto json = support::encode(support::Json(std::move(map)));
  if (!json) return {};
  return "//# sourceMappingURL=data:application/json;base64," + support::base64Encode(*json) + "\n";
}

}  // namespace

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
  std::string text = fmt::format("{}\n{}//# sourceURL={}\n", w.code, typeScriptMap(w), source);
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
