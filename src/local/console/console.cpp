/*
 * Builds the console and hooks it into the service's server and router. `create` makes the
 * sessions and loads the front end, and the constructor ties the gate to those sessions. `install`
 * then sets the default headers, registers the pages and adds the JSON routes, where the gate
 * admits a request before its handler runs. Routes for output, requests and worker data exist only
 * when ConsoleParts brings the matching pointer. The handlers keep `this` and those raw pointers,
 * so the Console and its parts must outlive the routes.
 */
#include "local/console/console.h"

#include <fmt/format.h>

#include "local/console/endpoints.h"
#include "local/console/pages.h"
#include "local/console/requests.h"
#include "local/console/places.h"
#include "local/http/errors.h"
#include "local/runtime/wire_values.h"

namespace local::console {
namespace {

// The last piece of an object's key, in characters every file system and browser takes.
std::string downloadName(const std::string& key) {
  // "docs/report.pdf" gives "report.pdf", while a key that ends in a slash gives an empty name,
  // which becomes "object" below.
  std::string name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  // The name lands between quotes in a header, so a quote, backslash or control character must not
  // survive. The loop works on bytes: a two-byte UTF-8 letter becomes two underscores.
  for (char& ch : name)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
          ch == '-' || ch == '_'))
      ch = '_';
  // A leading dot would make the download a hidden file on Unix systems: ".env" becomes
  // "object.env".
  return name.empty() || name.front() == '.' ? "object" + name : name;
}

void fail(http::Response& res, const ServiceError& e) { http::sendJson(res, e.status, http::errorBody(e)); }

}  // namespace

std::expected<std::unique_ptr<Console>, std::string> Console::create(const ConsoleParts& parts) {
  auto sessions = Sessions::create();
  if (!sessions) return std::unexpected("no randomness for the console's sign-in code");
  StaticFiles files = StaticFiles::load(parts.folder.empty() ? findConsoleFolder() : parts.folder);
  return std::unique_ptr<Console>(new Console(parts, std::move(sessions), std::move(files)));
}

// The gate gets its sessions through the member, because the parameter is already moved from.
// Members are initialized in the order they are declared, so `sessions_` has to stay declared
// before `gate_`.
Console::Console(const ConsoleParts& parts, std::unique_ptr<Sessions> sessions, StaticFiles files)
    : parts_(parts), sessions_(std::move(sessions)), gate_(parts.site, *sessions_), files_(std::move(files)) {}

std::string Console::address() const { return fmt::format("{}/?code={}", gate_.origin(), sessions_->code()); }

// Wraps a handler so that a refusal from the gate is returned and the handler never runs.
http::Handler Console::guarded(Access access, http::Handler h) const {
  return [this, access, h = std::move(h)](Call& c) -> Expected<Reply> {
    if (auto a = gate_.admit(c.req, access, true); !a) return std::unexpected(a.error());
    return h(c);
  };
}

void Console::install(http::Server& server, http::Router& router) {
  // On every answer of the port, the API's included (its clients ignore them): no inline script
  // or style, nothing from elsewhere, no framing, no sniffing, no caching, no referrer.
  server.setDefaultHeaders({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  });
  registerPages(server, gate_, files_, parts_.pool);

  // The groups in these patterns count from the left: the stack, then the environment, then
  // whatever segments a route adds.
  const std::string api = "/console/api";
  const std::string stack = api + "/stacks/([^/]+)";
  const std::string environment = stack + "/environments/([^/]+)";
  const std::string segment = "/([^/]+)";
  auto get = [&](const std::string& path, http::Handler h) { router.get(path, guarded(Access::Read, std::move(h))); };

  get(api + "/overview", [port = parts_.appsPort](Call& c) { return overview(c, port); });
  get(stack + "/deployments", deployments);
  get(stack + "/deployments" + segment, deployment);
  get(stack + "/tokens", tokens);
  // The lambdas copy the pointer, since the local variable is gone when a request arrives.
  if (const runtime::OutputLog* log = parts_.output) get(environment + "/output", [log](Call& c) { return output(c, *log); });
  if (const runtime::RequestLog* log = parts_.requests) {
    get(environment + "/workers" + segment + "/requests", [log](Call& c) { return requests(c, *log); });
    get(environment + "/workers" + segment + "/requests" + segment, [log](Call& c) { return request(c, *log); });
  }

  runtime::WorkerData* data = parts_.data;
  // Without worker data the routes below, the download included, are not registered at all.
  if (!data) return;
  get(environment + "/kv" + segment, [data](Call& c) { return kvKeys(c, *data); });
  get(environment + "/buckets" + segment + "/objects", [data](Call& c) { return bucketObjects(c, *data); });
  get(environment + "/queues" + segment, [data](Call& c) { return queue(c, *data); });
  get(environment + "/databases" + segment + "/tables", [data](Call& c) { return tables(c, *data); });
  get(environment + "/databases" + segment + "/tables" + segment, [data](Call& c) { return tableRows(c, *data); });
  router.post(environment + "/databases" + segment + "/query",
              guarded(Access::Post, [data](Call& c) { return query(c, *data); }), false);

  // An object's bytes go out as a download, never as a page of this origin.
  server.get(environment + "/buckets" + segment + "/object", [this, data](const http::Request& req,
                                                                          http::Response& res) {
    // This route is added to the server directly, not through `guarded`, so it has to ask the gate
    // itself before it touches the store.
    if (auto a = gate_.admit(req, Access::Read, true); !a) return fail(res, a.error());
    // The lease must stay in scope as long as `call`, which works on the connection it holds.
    auto lease = parts_.pool.acquire();
    if (!lease) return fail(res, ServiceError{503, "store_unavailable", "The store is busy; try again.", {}});
    Call call{req, **lease, {}};
    auto place = resourceOf(call, "bucket");
    if (!place) return fail(res, place.error());
    std::string key = req.param("key").value_or("");
    support::Object args;
    args["key"] = key;
    auto got = data->bucketGet(place->environmentId, place->name, support::Json(std::move(args)), true);
    const support::Json* object = got ? got->find("object") : nullptr;
    // Each step passes null on, so a failed read, an absent object and an absent value all reach
    // `bytesFrom` as a default Json; whatever it refuses is answered as 404.
    const support::Json* value = object ? object->find("value") : nullptr;
    auto bytes = runtime::bytesFrom(value ? *value : support::Json(), "the object");
    if (!bytes) return fail(res, notFound(fmt::format("There is no object {}.", key)));
    res.setHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", downloadName(key)));
    // Should a browser render the bytes all the same, the sandbox gives them an opaque origin and
    // runs no scripts.
    res.setHeader("Content-Security-Policy", "sandbox");
    res.setContent(*bytes, "application/octet-stream");
  });
}

}  // namespace local::console
