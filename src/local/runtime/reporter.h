// Where the runtime tells the person running vmr-local what its workers do: each line a worker
// writes, and where a worker answers once a version of it is live. vmr-local's own log on standard
// error is the default; `vmr-local dev` prints them its own way.
#pragma once

#include <string>
#include <string_view>

#include "local/runtime/deployed.h"

namespace local::runtime {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // A line of worker `key` ("stack/environment/name"), free of control characters but colour
  // and style sequences (SGR); the log reporter gets the text without them.
  virtual void workerLine(const std::string& key, bool error, std::string_view text) = 0;
  // A new version of `worker` took traffic on the apps port `appsPort`.
  virtual void workerLive(const DeployedWorker& worker, int appsPort) = 0;
};

// vmr-local's log on standard error: "[stack/environment/name] text", and the `liveLine`.
class LogReporter final : public Reporter {
 public:
  void workerLine(const std::string& key, bool error, std::string_view text) override;
  void workerLive(const DeployedWorker& worker, int appsPort) override;
};

// `given`, or the one LogReporter when none is given.
Reporter& reporterOr(Reporter* given);

}  // namespace local::runtime
