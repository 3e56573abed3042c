#include "local/runtime/apps_proxy.h"

#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "local/http1/tunnel.h"
#include "local/net/console_cookie.h"
#include "local/runtime/processes.h"
#include "local/runtime/request_log.h"

namespace local::runtime {
namespace {

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http1::equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// What the exchange that went to the process of `l` ends as: 504 when the worker ran past its
// time limit (it is then killed, and its output says so), 502 when it ended or did not answer.
Delivery conclude(http1::Exchange& ex, const http1::ProxyResult& r, std::unique_ptr<http1::Connection> upstream,
                  const Live& l, OutputLog& output) {
  const std::string key = l.instance->spec.key();
  const int timeoutMs = l.instance->spec.timeoutMs;
  // Only a failure names the request, so its text is made only then.
  auto what = [&] { return fmt::format("{} {}", ex.request().method, ex.request().target); };
  // A failure the worker's output explains, then the caller's answer.
  auto failed = [&](int status, std::string_view answer, const std::string& note) {
    answeredHere(status);
    output.append(key, true, note);
    ex.reply(status, answer);
    return Delivery::done;
  };
  switch (r.outcome) {
    case http1::ProxyOutcome::answered:
      if (r.upstreamReusable) l.connections->give(std::move(upstream));
      return Delivery::done;
    case http1::ProxyOutcome::noHead:
      abandon(l);
      return failed(504, "The worker did not answer in time.\n",
                    fmt::format("The request ran past the time limit of {} ms; the worker is "
                                "restarted for the next one.",
                                timeoutMs));
    case http1::ProxyOutcome::upstreamClosed:
      // Never sent again: the request may be what ended the process (past its memory, say).
      // The harness keeps idle connections open longer than the pool does, so a kept one is
      // not closed under it.
      if (l.process->endsWithin(std::chrono::milliseconds(500))) {
        abandon(l);
        return failed(502, "The worker stopped before it answered; see its output.\n",
                      fmt::format("The worker's process ended while answering {}; the next "
                                  "request starts a fresh one.",
                                  what()));
      }
      return failed(502, "The worker did not answer.\n",
                    fmt::format("The worker closed the connection without answering {}.", what()));
    case http1::ProxyOutcome::badHead:
      return failed(502, "The worker's answer was malformed.\n",
                    fmt::format("The worker's answer to {} was not HTTP.", what()));
    case http1::ProxyOutcome::clientBodyTooLarge:
      if (!ex.started())
        ex.reply(413, fmt::format("The request body is larger than {} MiB, the most a worker takes "
                                  "here.\n",
                                  kMaxRequestBody >> 20));
      return Delivery::done;
    case http1::ProxyOutcome::clientBodyBroken:
      if (!ex.started()) ex.reply(400, "The request body ended early or is malformed.\n");
      return Delivery::done;
    case http1::ProxyOutcome::stopped:
      if (!ex.started()) ex.reply(503, "vmr-local is stopping.\n");
      return Delivery::done;
    case http1::ProxyOutcome::upstreamCut:  // the harness said why in the worker's output
    case http1::ProxyOutcome::clientGone:
      return Delivery::done;
  }
  return Delivery::done;
}

// The target as the harness gets it: in absolute form, so that the worker's request.url names the
// host the request was routed by. An origin-form target is a path of that host, whatever it looks
// like ("//other/c" stays the path "//other/c"); an absolute one is already what routed it.
std::string targetForWorker(const http1::RequestHead& request) {
  if (!request.target.starts_with('/')) return request.target;
  std::string_view host = http1::requestAuthority(request);
  if (host.empty()) return request.target;  // routes nowhere; never reaches a worker
  return fmt::format("http://{}{}", host, request.target);
}

// The head is taken by value, so the caller's copy stays without a token and can go to another
// process after notTaken. The token must be added after forWorker(), which would strip it with the
// other x-vmr- headers.
http1::RequestHead withToken(http1::RequestHead head, const Live& l) {
  head.headers.push_back({"x-vmr-harness", l.token});
  return head;
}

// One slot of `slots`, held for as long as a WebSocket's connection is open.
class WebSocketSlot {
 public:
  WebSocketSlot(WebSocketSlots& slots, std::string worker) : slots_(slots), worker_(std::move(worker)) {}
  ~WebSocketSlot() { slots_.give(worker_); }
  WebSocketSlot(const WebSocketSlot&) = delete;
  WebSocketSlot& operator=(const WebSocketSlot&) = delete;

 private:
  WebSocketSlots& slots_;
  std::string worker_;
};

// A WebSocket asked of the worker: its head alone to the process (on a connection of its own,
// which the upgrade consumes), then either its answer back as any other, or, after a 101, the two
// connections joined until either side closes. Neither the time limit nor the server's
// keep-alive holds the connection from then on.
Delivery proxyWebSocket(http1::Exchange& ex, const http1::RequestHead& forwarded, const Live& l,
                        OutputLog& output, WebSocketSlots& slots) {
  const std::string key = l.instance->spec.key();
  if (std::string full = slots.take(key); !full.empty()) {
    ex.reply(503, full);
    return Delivery::done;
  }
  WebSocketSlot slot(slots, key);
  auto connected = http1::Connection::connectLoopback(l.process->port(), ex.stopSignal());
  if (!connected) {
    abandon(l);
    return Delivery::notTaken;
  }
  auto upstream = std::make_unique<http1::Connection>(std::move(*connected));
  auto r = http1::forwardUpgrade(ex, *upstream, withToken(forwarded, l), "websocket",
                                 std::chrono::milliseconds(l.instance->spec.timeoutMs));
  if (!r.switched) return conclude(ex, r.result, std::move(upstream), l, output);
  (void)http1::tunnel(ex.clientFd(), *upstream);
  return Delivery::done;
}

}  // namespace

std::string WebSocketSlots::take(const std::string& worker) {
  std::lock_guard lock(mu_);
  if (total_ >= kMaxWebSockets)
    return fmt::format("The apps port holds {} WebSocket connections, the most it holds at once; try again "
                       "once one has closed.\n",
                       kMaxWebSockets);
  int& held = byWorker_[worker];
  if (held >= kMaxWebSocketsPerWorker)
    return fmt::format("This worker holds {} WebSocket connections, the most one worker may hold at once; "
                       "try again once one has closed.\n",
                       kMaxWebSocketsPerWorker);
  ++held;
  ++total_;
  return {};
}

void WebSocketSlots::give(const std::string& worker) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = byWorker_.find(worker); it != byWorker_.end() && --it->second <= 0) byWorker_.erase(it);
}

std::expected<std::unique_ptr<http1::Server>, std::string> openAppsPort(int port, http1::Handler serve,
                                                                        http1::Router route) {
  http1::ServerOptions options;
  options.port = port;
  options.maxBody = kMaxRequestBody;
  auto server = http1::Server::listen(options, std::move(serve), std::move(route));
  if (!server) return std::unexpected(fmt::format("{} for apps", server.error()));
  return server;
}

bool asksForWebSocket(const http1::RequestHead& request) {
  return request.minorVersion >= 1 && http1::hasToken(request.headers, "upgrade", "websocket") &&
         http1::hasToken(request.headers, "connection", "upgrade");
}

std::string upgradeAskedFor(const http1::RequestHead& request) {
  if (asksForWebSocket(request)) return {};
  for (std::string_view item : http1::listItems(request.headers, "upgrade"))
    if (!http1::equalsIgnoringCase(item, "h2c")) return std::string(item);
  return {};
}

http1::RequestHead forWorker(const http1::RequestHead& request) {
  http1::RequestHead forwarded = http1::forwardedRequest(request);
  forwarded.target = targetForWorker(request);
  for (http1::Header& h : forwarded.headers) {
    if (!http1::equalsIgnoringCase(h.name, "cookie")) continue;
    if (std::optional<std::string> kept = net::withoutConsoleCookies(h.value)) {
      h.value = std::move(*kept);
    } else {
      h.name.clear();  // a line that held the console's cookies only; no parsed line has no name
    }
  }
  std::erase_if(forwarded.headers, [](const http1::Header& h) {
    return h.name.empty() || startsWithIgnoringCase(h.name, "x-vmr-");
  });
  // Only an absolute target routes a request without a Host line; the harness's server wants one.
  if (!http1::headerValue(forwarded.headers, "host"))
    forwarded.headers.insert(forwarded.headers.begin(), {"Host", std::string(http1::requestAuthority(request))});
  return forwarded;
}

Delivery proxy(http1::Exchange& ex, const http1::RequestHead& forwarded, const Live& l,
               OutputLog& output, WebSocketSlots& webSockets) {
  if (asksForWebSocket(ex.request())) return proxyWebSocket(ex, forwarded, l, output, webSockets);
  std::unique_ptr<http1::Connection> upstream = l.connections->take();
  if (!upstream) {
    auto connected = http1::Connection::connectLoopback(l.process->port(), ex.stopSignal());
    if (!connected) {
      abandon(l);
      return Delivery::notTaken;
    }
    upstream = std::make_unique<http1::Connection>(std::move(*connected));
  }
  auto r = http1::forward(ex, *upstream, withToken(forwarded, l),
                          std::chrono::milliseconds(l.instance->spec.timeoutMs));
  return conclude(ex, r, std::move(upstream), l, output);
}

std::optional<http1::Route> routeInLoop(const http1::RequestHead& request, const Live& l, OutputLog& output) {
  if (asksForWebSocket(request)) return std::nullopt;
  std::unique_ptr<http1::Connection> upstream = l.connections->take();
  if (!upstream) return std::nullopt;
  http1::Route route;
  route.upstream = std::move(upstream);
  route.head = withToken(forWorker(request), l);
  route.timeLimit = std::chrono::milliseconds(l.instance->spec.timeoutMs);
  route.keep = [pool = l.connections](std::unique_ptr<http1::Connection> c) { pool->give(std::move(c)); };
  route.finish = [l, &output](http1::Exchange& ex, std::unique_ptr<http1::Connection> c, http1::Deadline headBy) {
    auto r = http1::passAnswer(ex, *c, headBy);
    (void)conclude(ex, r, std::move(c), l, output);
  };
  return route;
}

}  // namespace local::runtime
