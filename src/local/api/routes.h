// The route table of the service's API.
#pragma once

#include <functional>

#include "local/crypto/secret_box.h"
#include "local/deploy/runner.h"
#include "local/http/router.h"
#include "local/runtime/output_log.h"
#include "local/runtime/request_log.h"

namespace local::api {

// What the endpoints work with besides the request's database connection.
struct Services {
  deploy::Runner& runner;
  const crypto::SecretBox& secrets;
  const runtime::OutputLog* output = nullptr;  // null when no workers run
  const runtime::RequestLog* requests = nullptr;  // null when no workers run
  // Brings the running workers in line with the store (a destroyed stack's stop answering); set
  // when workers run.
  std::function<void()> settle;
};

void registerRoutes(http::Router& router, const Services& services);

}  // namespace local::api
