// The deployment service's client: one logical request with retries (`send`), and one method per
// endpoint. The client never prints; every failure comes back as an api::Error or as the
// context's cancellation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/exchange.h"
#include "support/context.h"
#include "support/json.h"

namespace api {

class Transport;

class Client {
 public:
  // `origin` loses every trailing "/"; `version` goes into the User-Agent header.
  Client(std::string_view origin, std::string token, std::string version);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& baseURL() const { return baseURL_; }

  // The absolute URL of a path below the stacks prefix (leading "/" of `path` ignored).
  std::string url(std::string_view path) const;

  // One logical request: up to five attempts, waits between them observing `ctx`.
  // `body` nullptr means no body; `idempotencyKey` empty means none.
  Result<support::Json> send(const support::Context& ctx, std::string_view method,
                             std::string_view path, const Query& query, const support::Json* body,
                             std::string_view idempotencyKey);
  Result<support::Json> Get(const support::Context& ctx, std::string_view path,
                            const Query& query = {});
  Result<support::Json> Send(const support::Context& ctx, std::string_view method,
                             std::string_view path, const support::Json* body,
                             std::string_view idempotencyKey = {});

  // Service operations. Ids are decimal texts; every variable path part is escaped here.
  Result<support::Json> ListStacks(const support::Context& ctx, std::int64_t limit,
                                   std::string_view after);
  Result<support::Json> CreateStack(const support::Context& ctx, std::string_view name,
                                    std::string_view repoURL, std::string_view defaultBranch);
  Result<support::Json> GetStack(const support::Context& ctx, std::string_view stack);
  Result<support::Json> Plan(const support::Context& ctx, std::string_view stack,
                             std::string_view environment, const support::Object& manifest,
                             const std::map<std::string, std::string>& workerDigests);
  Result<support::Json> Deploy(const support::Context& ctx, std::string_view stack,
                               support::Object body, std::string_view idempotencyKey);
  Result<support::Json> GetDeployment(const support::Context& ctx, std::string_view stack,
                                      std::string_view id);
  Result<support::Json> ListDeployments(const support::Context& ctx, std::string_view stack,
                                        std::string_view environment, std::int64_t limit);
  Result<support::Json> DeploymentEvents(const support::Context& ctx, std::string_view stack,
                                         std::string_view id, std::int64_t afterSeq,
                                         std::int64_t limit);
  Result<support::Json> Rollback(const support::Context& ctx, std::string_view stack,
                                 std::string_view id);
  Result<support::Json> Destroy(const support::Context& ctx, std::string_view stack,
                                support::Object body);
  Result<support::Json> ListSecrets(const support::Context& ctx, std::string_view stack,
                                    std::string_view environment);
  Result<support::Json> SetSecret(const support::Context& ctx, std::string_view stack,
                                  std::string_view environment, std::string_view key,
                                  std::string_view value);
  Result<support::Json> DeleteSecret(const support::Context& ctx, std::string_view stack,
                                     std::string_view environment, std::string_view key);
  Result<support::Json> ListTokens(const support::Context& ctx, std::string_view stack);
  Result<support::Json> CreateToken(const support::Context& ctx, std::string_view stack,
                                    support::Object body);
  Result<support::Json> RevokeToken(const support::Context& ctx, std::string_view stack,
                                    std::string_view id);

  // Where a deployment's events can be read (origin included, no query); sends nothing.
  std::string EventsURL(std::string_view stack, std::string_view id) const;

 private:
  std::string baseURL_;
  std::string token_;
  std::string version_;
  std::unique_ptr<Transport> http_;
};

inline Client New(std::string_view origin, std::string token, std::string version) {
  return Client(origin, std::move(token), std::move(version));
}

}  // namespace api
