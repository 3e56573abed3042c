// Internals of finding workers' code files: the base directory and the link-free walk to a file.
// The public operations (WorkerBundles, CodeDigests, WorkerCodeHash) are in manifest.h.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "manifest/error.h"
#include "manifest/manifest.h"

namespace manifest {

inline constexpr std::size_t kMaxWorkerBytes = 1048576;         // per file
inline constexpr std::size_t kMaxWorkerTotalBytes = 10485760;   // all files of one deploy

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
