/*
 * Tries out one worker by building what a real start needs, a folder with its module and a start
 * record, and handing both to WorkerProcess::check. Steps run in order and the first to fail
 * returns its reason as text. An empty string means success throughout, so every failure has to
 * return some words.
 */
#include "local/runtime/load_check.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "local/runtime/deployed.h"
#include "local/runtime/runtime.h"
#include "local/runtime/worker_module.h"
#include "local/runtime/worker_process.h"
#include "support/json.h"

namespace local::runtime {
namespace {

// Why one worker cannot start, or nothing.
std::string problemOf(const LoadCheckSettings& settings, const std::string& configText, const std::string& code) {
  auto config = support::parseJson(configText);
  const support::Json* resource = config ? config->find("resource") : nullptr;
  if (!resource || !resource->isObject()) return "its configuration cannot be read";
  DeployedWorker spec = workerFromResource(*resource);
  spec.code = code;

  ::mkdir(settings.folder.c_str(), 0700);
  // mkdtemp overwrites the six X's in place, so `folder` names the real directory from here on.
  // The mkdir above creates one level only and its result is ignored: an existing folder is fine,
  // and a missing one makes mkdtemp fail.
  std::string folder = settings.folder + "/XXXXXX";
  if (!::mkdtemp(folder.data()))
    return fmt::format("cannot create a folder in {}: {}", settings.folder, std::strerror(errno));
  // Declared before the launch, so it is destroyed after it, on every return below; the error_code
  // keeps the destructor from throwing.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{folder};
  if (auto wrote = writeModule(folder, spec); !wrote) return wrote.error();

  // Code that runs while the module loads cannot reach env or bindings (they come with each
  // call), so the check has none: no bindings channel, and its token opens nothing.
  support::Object record;
  describeModule(record, settings.launcher->folderPath(folder), spec);
  record["check"] = true;
  // Code that can never answer is refused too: routes need a fetch handler.
  record["routes"] = spec.builtin || !spec.hostnames.empty();
  record["token"] = "";
  record["env"] = support::Object();
  record["bindings"] = support::Array();
  record["producers"] = support::Array();
  auto text = support::encode(support::Json(std::move(record)));
  if (!text) return "cannot encode the start record";

  LaunchSpec launch;
  launch.launcher = settings.launcher;
  launch.folder = folder;
  // Built from the launcher's path for the folder, as in the start record, while launch.folder
  // keeps ours.
  launch.module = modulePath(settings.launcher->folderPath(folder), spec.main);
  launch.places = std::make_shared<SourcePlaces>(launch.module, spec.main, spec.code);
  launch.startRecord = std::move(*text);
  launch.memoryMb = spec.memoryMb;
  launch.readyTimeout = settings.limit;
  auto checked = WorkerProcess::check(launch);
  if (checked) return {};
  return checked.error();
}

}  // namespace

std::string checkLoad(const LoadCheckSettings& settings, const std::string& name, const std::string& config,
                      const std::string& code) {
  std::string problem = problemOf(settings, config, code);
  return problem.empty() ? problem : fmt::format("Worker '{}' cannot start: {}", name, problem);
}

// The qualified name picks the free function; unqualified, this member would find itself. The
// limit stays at its default of 10000 ms.
std::string Runtime::checkLoad(const std::string& name, const std::string& config, const std::string& code) const {
  return runtime::checkLoad({launcher_, options_.dataDir + "/runtime/checks"}, name, config,
                            code);
}

}  // namespace local::runtime
