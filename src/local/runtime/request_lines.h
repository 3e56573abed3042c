// Where the request log (request_log.h) meets the runtime's reporter: each line a worker writes
// goes to the log (for the requests open at that moment) on its way to the reporter, and a
// reporter that also prints requests (dev's terminal) is told each one as it ends.
#pragma once

#include <string>
#include <string_view>

#include "local/runtime/reporter.h"
#include "local/runtime/request_log.h"

namespace local::runtime {

// A reporter that also shows each request once it has ended.
class RequestReporter {
 public:
  virtual ~RequestReporter() = default;
  virtual void requestEnded(const std::string& key, const RequestRecord& record) = 0;
};

// Stands between the output log and the reporter. The output log hands it lines with their
// styles; vmr-local's own log gets them without, as the output log would have given them.
class LinesToRequests final : public Reporter {
 public:
  LinesToRequests(Reporter& inner, RequestLog& log);
  void workerLine(const std::string& key, bool error, std::string_view text) override;
  void workerLive(const DeployedWorker& worker, int appsPort) override;

 private:
  Reporter& inner_;
  RequestLog& log_;
  bool plain_;
};

}  // namespace local::runtime
