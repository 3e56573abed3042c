// The apps port: each request goes to the worker its Host names, and the answer comes back as
// the worker writes it (docs/local-runtime.md, "HTTP on the apps port"). vmr-local's own HTTP/1.1
// server and proxy (local/http1) carry it; this file decides what each request becomes: what a
// time-out, a dead process or an upgrade answers, and what the worker's output says.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "local/http1/proxy.h"
#include "local/http1/server.h"
#include "local/runtime/instance.h"
#include "local/runtime/output_log.h"

namespace local::runtime {

// The most a request body may hold; it is passed to the worker as it arrives, never held whole.
inline constexpr std::uint64_t kMaxRequestBody = 100ull * 1024 * 1024;

// The apps port's server on 127.0.0.1:port (0: any free port), listening but not yet accepting;
// every request goes to `serve` on a thread of its own, but those `route` sends to a running
// worker, which the server's event loop passes on itself.
std::expected<std::unique_ptr<http1::Server>, std::string> openAppsPort(int port, http1::Handler serve,
                                                                        http1::Router route);

// The most WebSocket connections one worker may hold at once, and the apps port in all (each holds
// a thread of the server while it is open); past either, an upgrade is answered 503.
inline constexpr int kMaxWebSocketsPerWorker = 256;
inline constexpr int kMaxWebSockets = 512;

// The WebSocket connections open now on one apps port, by worker and in all. A slot is held from
// before the worker is asked until the connection ends, so that a burst of upgrades cannot pass
// the bounds either.
class WebSocketSlots {
 public:
  // Empty when it holds one now; else why not, as the caller's 503 says it.
  std::string take(const std::string& worker);
  void give(const std::string& worker);

 private:
  std::mutex mu_;
  std::map<std::string, int> byWorker_;
  int total_ = 0;
};

// Whether the request asks for a WebSocket the way a worker may accept it: an HTTP/1.1 request
// whose Upgrade lists "websocket" and whose Connection lists "upgrade". Its head goes to the
// worker with both, and a 101 joins the connections (docs/local-runtime.md, "WebSockets").
bool asksForWebSocket(const http1::RequestHead& request);

// The protocol a request asks to switch to that the apps port cannot pass on; empty when none. A
// WebSocket the worker may accept is not counted, nor an offer of HTTP/2 over cleartext ("h2c"),
// which a server may decline by answering over HTTP/1.1.
std::string upgradeAskedFor(const http1::RequestHead& request);

// The client's request as the worker gets it: its target in absolute form, naming the host it is
// routed by (a path sent as the target is a path of the Host header's host); without hop-by-hop
// headers, without any header of vmr-local's own (x-vmr-*), which only vmr-local may send to the
// harness, and without the console's session cookie in any Cookie line (a line left with no
// cookie is dropped). Both ways to a worker, on a thread and in the event loop, send this head.
http1::RequestHead forWorker(const http1::RequestHead& request);

enum class Delivery {
  done,      // answered (or the client is told why not)
  notTaken,  // nothing listens where the process did: it ended between two requests; the
             // request reached no worker, so a fresh process may take it
};

// Passes `ex` (its head already made `forWorker`) to the process of `l` and its answer back: 504
// when the worker ran past its time limit (it is then killed, and its output says so), 502 when
// it ended or did not answer. A WebSocket the worker accepts (asksForWebSocket) is passed through
// both ways from its 101 until either side closes, outside the time limit.
Delivery proxy(http1::Exchange& ex, const http1::RequestHead& forwarded, const Live& l,
               OutputLog& output, WebSocketSlots& webSockets);

// The same for the server's event loop, without waiting: the route of `request` (a request
// without a body) over an idle connection to the process of `l`; nullopt when it has none, and
// for a WebSocket, which holds a thread for as long as it is open. What
// the loop does not finish ends as proxy() ends it.
std::optional<http1::Route> routeInLoop(const http1::RequestHead& request, const Live& l, OutputLog& output);

}  // namespace local::runtime
