// Running an outside reference tool (sha256sum, jq) from inside a benchmark, so that its time is
// measured in the same run, by the same clock, as the code it is compared with.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs argv (looked up in PATH) with standard output and error on /dev/null and waits for it.
// False when it could not be started or did not exit with status 0.
bool runTool(const std::vector<std::string>& argv);

}  // namespace bench
