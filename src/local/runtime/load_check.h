// The load check before a deployment changes anything: each worker it creates or changes is
// loaded in a process of its own, started as its real one would be (same engine, permissions and
// memory limit), which imports the module and ends. A module that cannot start fails the
// deployment instead of answering 502 later.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "local/sandbox/launcher.h"

namespace local::runtime {

struct LoadCheckSettings {
  std::shared_ptr<const sandbox::Launcher> launcher;
  std::string folder;  // each check gets a fresh folder in here, removed afterwards
  std::chrono::milliseconds limit{10000};
};

// Why worker `name` cannot start with `code` and `config` (as the planner keeps it: {"resource":
// the normalised worker, "variables"}), as an event says it
// ("Worker 'api' cannot start: dist/api.js:3:34: SyntaxError: Unexpected token ')'"); empty when
// it can.
std::string checkLoad(const LoadCheckSettings& settings, const std::string& name, const std::string& config,
                      const std::string& code);

}  // namespace local::runtime
