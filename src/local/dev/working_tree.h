// What a save deploys: the manifest and worker files of the working tree, read and checked as
// `vmr deploy` reads and checks them, made into the same deployment request, with the commit
// marked "+dirty" when those files differ from it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "manifest/deploy_request.h"
#include "manifest/error.h"

namespace local::dev {

struct Deployable {
  std::string stack;
  std::string commit;      // as recorded by the service
  std::string contentKey;  // equal for equal manifest and code, whatever the commit
  manifest::DeployRequest request;
};

struct TreeRead {
  // The manifest, then each worker file it names (absolute): what to watch for the next save.
  std::vector<std::string> files;
  std::expected<Deployable, manifest::Error> deployable;
};

// Reads the working tree of the manifest at `manifestPath` for `environment`. `keySuffix` makes
// the request new for the service even when the content was deployed before.
TreeRead readWorkingTree(const std::string& manifestPath, const std::string& environment,
                         const std::string& keySuffix);

}  // namespace local::dev
