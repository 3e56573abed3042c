// The read-only web console that vmr-local serves on its API port at "/" (docs/console.md): its
// pages and files, signing in, and the JSON endpoints the pages read.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "local/console/gate.h"
#include "local/console/sessions.h"
#include "local/console/static_files.h"
#include "local/http/router.h"
#include "local/runtime/output_log.h"
#include "local/runtime/request_log.h"
#include "local/runtime/worker_data.h"
#include "local/store/db.h"


namespace local::console {

struct ConsoleParts {
  Site site;
  store::DbPool& pool;
  int appsPort = 0;                             // 0 when no workers run
  const runtime::OutputLog* output = nullptr;   // null when no workers run
  runtime::WorkerData* data = nullptr;          // null when no workers run
  const runtime::RequestLog* requests = nullptr;  // null when no workers run
  std::string folder;                           // the front end; empty: beside the harness
};

class Console {
 public:
  // Reads the front end's files and makes the one-time code of the printed address.
  static std::expected<std::unique_ptr<Console>, std::string> create(const ConsoleParts& parts);

  // Adds the pages and endpoints to the service's server.
  void install(http::Server& server, http::Router& router);

  // "http://127.0.0.1:PORT/?code=CODE": opening it signs a browser in, once.
  std::string address() const;

 private:
  Console(const ConsoleParts& parts, std::unique_ptr<Sessions> sessions, StaticFiles files);
  http::Handler guarded(Access access, http::Handler h) const;

  ConsoleParts parts_;
  std::unique_ptr<Sessions> sessions_;
  Gate gate_;
  StaticFiles files_;
};

}  // namespace local::console
