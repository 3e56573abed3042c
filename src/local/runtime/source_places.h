// Places in a worker's code as the repository names them. The engine names a place in the
// module by the runtime's copy (`file:///worker/worker.mts:3:9`: the engine's own name for a
// module whose types it erased) or by `main` (the sourceURL the copy ends with); with a source map
// in the code, a place in `main` is where the map says it came from (`src/routes/users.ts:14:7`).
// Used for the worker's output and for why its module cannot start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/runtime/source_map.h"

namespace local::runtime {

class SourcePlaces {
 public:
  // `module`: the module's path as the process sees it; `main`: the repository's file; `code`:
  // what `main` holds, with its source map if it carries one.
  SourcePlaces(std::string module, std::string main, std::string_view code);

  // `text` with each place "NAME:LINE:COLUMN" (or "NAME:LINE") of the module named as the
  // repository names it; the rest as it is.
  std::string rewrite(std::string_view text) const;
  bool mapped() const { return map_.has_value(); }
  const std::string& main() const { return main_; }

 private:
  std::string url_, module_, main_;
  std::optional<SourceMap> map_;
};

}  // namespace local::runtime
