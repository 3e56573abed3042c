// Passes one exchange from a client to an upstream server and back as it happens: the request
// body as the client sends it, the answer's head when it comes and its body as the upstream
// writes it. What goes wrong is reported, not answered: the caller knows what it means.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "local/http1/connection.h"
#include "local/http1/message.h"
#include "local/http1/exchange.h"

namespace local::http1 {

// The client's request as it goes upstream: its line and end-to-end headers, without what
// describes the client's own connection (hop-by-hop headers and those its Connection header
// names), its framing (set again for the upstream side) and Expect (answered on this side).
RequestHead forwardedRequest(const RequestHead& client);
// An answer's headers as they go on to the client: without hop-by-hop headers and those its
// Connection header names.
Headers endToEnd(const Headers& headers);
// The length the client is told of an answer to `method` whose body is framed by `framing`.
BodyLength lengthForClient(const ResponseHead& answer, const Framing& framing, std::string_view method);
// The longest head an upstream's answer may have.
inline constexpr std::size_t kMaxAnswerHead = 64 * 1024;

enum class ProxyOutcome {
  answered,        // the answer went to the client whole
  noHead,          // the upstream did not answer by the deadline; nothing was sent to the client
  upstreamClosed,  // the upstream closed or broke before its head; nothing was sent to the client
  upstreamCut,     // the upstream's body ended early or was malformed; the client's answer is cut
  badHead,         // the upstream's head is not HTTP/1.1; nothing was sent to the client
  clientGone,      // the client went away
  clientBodyTooLarge,
  clientBodyBroken,
  stopped,
};

struct ProxyResult {
  ProxyOutcome outcome = ProxyOutcome::answered;
  bool clientBodyTouched = false;  // a byte of the request body was read: it cannot be sent again
  bool upstreamReusable = false;   // the upstream connection may carry another exchange
};

// Sends `head` (with the framing of the client's body) and the body upstream as the client sends
// it, then passes the answer to the client as it comes. `timeLimit` bounds the wait for the
// answer's head once the request is sent (and for the upstream to take each piece of the body);
// nothing bounds its body but the client, the upstream and the stop signal. Hop-by-hop headers
// of the answer stay behind; the client's framing is this side's.
ProxyResult forward(Exchange& client, Connection& upstream, RequestHead head,
                    std::chrono::milliseconds timeLimit);
// The second half of forward(), for a request already sent whole: the answer's head is waited for
// until `headBy` (what of it was read already is in `upstream`'s buffer), then passed on.
ProxyResult passAnswer(Exchange& client, Connection& upstream, Deadline headBy);

// A request to switch protocols (`protocol`, as "websocket"), sent upstream by its head alone
// with `Connection: Upgrade` and that `Upgrade`; the answer's head is waited for until
// `timeLimit`. A 101 goes to the client (its end-to-end headers and those two) and `switched`
// says so: the client's connection and `upstream` are then the caller's to join (tunnel.h), and
// the client's never carries another request. Any other answer is passed on as forward() passes
// one.
struct UpgradeResult {
  ProxyResult result;
  bool switched = false;
};
UpgradeResult forwardUpgrade(Exchange& client, Connection& upstream, RequestHead head,
                             std::string_view protocol, std::chrono::milliseconds timeLimit);

// Kept-alive connections to one upstream server, each carrying one exchange at a time. The most
// recently used goes first; one idle past `maxIdle` or closed by the other side is dropped.
class ConnectionPool {
 public:
  ConnectionPool(std::size_t capacity, std::chrono::milliseconds maxIdle)
      : capacity_(capacity), maxIdle_(maxIdle) {}
  std::unique_ptr<Connection> take();
  void give(std::unique_ptr<Connection> connection);
  void clear();

 private:
  std::size_t capacity_;
  std::chrono::milliseconds maxIdle_;
  std::mutex mu_;
  std::deque<std::pair<Clock::time_point, std::unique_ptr<Connection>>> idle_;  // oldest first
};

}  // namespace local::http1
