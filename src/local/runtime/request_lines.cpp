/*
 * Passes each worker line to the request log and then to the wrapped reporter, whose abilities the
 * constructor finds by dynamic_cast. The log's callback holds a bare pointer to that reporter,
 * which must therefore outlive any request that can still end.
 */
#include "local/runtime/request_lines.h"

#include "local/runtime/output_log.h"

namespace local::runtime {

LinesToRequests::LinesToRequests(Reporter& inner, RequestLog& log)
    : inner_(inner), log_(log), plain_(dynamic_cast<LogReporter*>(&inner) != nullptr) {
  if (auto* requests = dynamic_cast<RequestReporter*>(&inner))
    log_.onEnded([requests](const std::string& key, const RequestRecord& r) { requests->requestEnded(key, r); });
}

void LinesToRequests::workerLine(const std::string& key, bool error, std::string_view text) {
  log_.line(key, error, text);
  if (plain_ && text.find('\x1b') != std::string_view::npos) return inner_.workerLine(key, error, withoutStyles(text));
  inner_.workerLine(key, error, text);
}

void LinesToRequests::workerLive(const DeployedWorker& worker, int appsPort) { inner_.workerLive(worker, appsPort); }

}  // namespace local::runtime
