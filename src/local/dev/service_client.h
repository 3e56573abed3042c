// `vmr-local dev` as a client of its own service's API, holding the service's personal token:
// the requests that `vmr stack create` and `vmr deploy --wait` make, so that a save goes through
// the same checks, events and load check as any deployment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "manifest/deploy_request.h"

namespace httplib {
class Client;
}  // namespace httplib

namespace local::dev {

// An answer that was not what was asked for: the lines that say why.
struct Refusal {
  std::vector<std::string> lines;
};

struct DeploymentEvent {
  std::string level;  // "info", "warn" or "error"
  std::string message;
};

struct FinishedDeployment {
  std::int64_t id = 0;
  std::string status;  // "succeeded" or "failed"
  std::vector<DeploymentEvent> events;
};

class ServiceClient {
 public:
  ServiceClient(int port, std::string token);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Creates the stack unless the service has it; true when it was made now.
  std::expected<bool, Refusal> ensureStack(const std::string& slug);
  // Sets or deletes one secret of `environment` (deleting one that is not set is no failure).
  std::expected<void, Refusal> setSecret(const std::string& stack, const std::string& environment,
                                         const std::string& name, const std::string& value);
  std::expected<void, Refusal> deleteSecret(const std::string& stack, const std::string& environment,
                                            const std::string& name);
  // Sends the deployment and follows it until it ends (at most `limit`).
  std::expected<FinishedDeployment, Refusal> deploy(const std::string& stack, manifest::DeployRequest request,
                                                    std::chrono::milliseconds limit);

 private:
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

}  // namespace local::dev
