/*
 * Turns the stack, environment and worker captured from a route into the key "S/E/W", after
 * authenticating the caller and checking what it may read.
 */
#include "local/api/worker_path.h"

#include "local/http/auth.h"
#include "local/store/stacks.h"

namespace local::api {

Expected<std::string> readableWorker(http::Call& c) {
  auto p = http::authenticate(c);
  if (!p) return std::unexpected(p.error());
  std::string slug = c.param(1), environment = c.param(2), worker = c.param(3);
  if (auto r = http::allowStack(*p, slug, {"read", "deploy"}); !r) return std::unexpected(r.error());
  if (auto r = http::allowEnvironment(*p, environment); !r) return std::unexpected(r.error());
  // Comes after the permission checks, so a caller refused by them learns nothing about whether
  // the stack exists.
  if (auto s = store::requireStack(c.db, slug); !s) return std::unexpected(s.error());
  // The worker's name is not looked up here: an unknown one still yields a key.
  return slug + "/" + environment + "/" + worker;
}

}  // namespace local::api
