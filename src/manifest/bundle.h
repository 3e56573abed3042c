// Workers' code files: found under the repository root without following any link, read under
// size limits, and digested.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "manifest/error.h"
#include "manifest/manifest.h"

namespace manifest {

inline constexpr std::size_t kMaxWorkerBytes = 1048576;         // per file
inline constexpr std::size_t kMaxWorkerTotalBytes = 10485760;   // all files of one deploy

// Worker name to its code, or to its code's SHA-256 in hexadecimal; names in byte order.
using WorkerCode = std::map<std::string, std::string, std::less<>>;

// Every worker's code file, read whole. The first worker (in name order) whose file cannot be
// used ends the walk with its error. `root` is normally the document's root.
Result<WorkerCode> WorkerBundles(const Document* doc, std::string_view root);

// The digest of every worker's code file that can be found and read; never fails, and leaves out
// workers whose file cannot be used.
WorkerCode CodeDigests(const Document* doc, std::string_view root);

// SHA-256 over one "name:digest\n" line per worker in name order.
std::string WorkerCodeHash(const WorkerCode& bundles);

// The directory worker paths start from: `root` ("." when empty), absolute, links resolved.
std::string bundleBase(std::string_view root);

struct WorkerFileInfo {
  std::string path;  // base joined with the main path
  struct stat info {};
};

// Looks up every piece of the normalised main path under `base` without following links:
// each piece must exist and not be a link, the last must be a regular file inside `base`.
// Errors are at "resources.<name>.main" with one matching detail.
Result<WorkerFileInfo> workerFile(std::string_view base, std::string_view mainPath,
                                  std::string_view name);

}  // namespace manifest
