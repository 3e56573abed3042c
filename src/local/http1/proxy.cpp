#include "local/http1/proxy.h"

#include <algorithm>
#include <charconv>

namespace local::http1 {
namespace {

std::optional<std::uint64_t> declaredLength(const Headers& headers) {
  auto v = headerValue(headers, "content-length");
  std::uint64_t n = 0;
  // The number must fill the whole value: "120" gives 120, but "12x" stops at the x and counts as
  // no length, like a missing or empty header.
  if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), n).ptr != v->data() + v->size())
    return std::nullopt;
  return n;
}

// While it lives, waits on the upstream also end when the client goes away.
class ClientWatch {
 public:
  ClientWatch(Connection& upstream, const Exchange& client) : upstream_(upstream) { upstream.watch(client.clientFd()); }
  // An upstream kept for another exchange must not go on following this client's descriptor.
  // Watches do not nest: the one in passAnswer() clears that of forward() too, which by then has
  // no upstream wait left.
  ~ClientWatch() { upstream_.watch(-1); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  Connection& upstream_;
};

// A stop or a lost client means the same at every stage. Other errors depend on how far the
// exchange had come, so the caller supplies that outcome: upstreamClosed before the head,
// upstreamCut within the body.
ProxyOutcome failureOf(IoError e, ProxyOutcome otherwise) {
  switch (e) {
    case IoError::stopped: return ProxyOutcome::stopped;
    case IoError::abandoned: return ProxyOutcome::clientGone;
    default: return otherwise;
  }
}

std::string chunkSize(std::size_t n) {
  // A 64-bit size takes at most 16 hex digits, so the 20 places given to to_chars suffice and the
  // last 4 leave room for the CRLF. 255 becomes "ff\r\n".
  char buf[24];
  auto end = std::to_chars(buf, buf + 20, n, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

// Sends the request body as the client sends it; false (with the outcome set) when it fails.
bool sendBody(Exchange& client, Connection& upstream, std::string& head, bool chunked,
              std::chrono::milliseconds timeLimit, ProxyResult& result) {
  for (;;) {
    auto piece = client.readBody();
    // Set before the result is checked, since a read that fails may have consumed part of the body
    // already.
    result.clientBodyTouched = true;
    if (!piece) {
      result.outcome = piece.error() == BodyError::tooLarge ? ProxyOutcome::clientBodyTooLarge
                       : piece.error() == BodyError::stopped ? ProxyOutcome::stopped
                                                             : ProxyOutcome::clientBodyBroken;
      return false;
    }
    bool last = piece->empty();
    // In chunked form a first piece "hello" goes out as the head, "5\r\n", "hello" and "\r\n"; the
    // empty last piece becomes the closing "0\r\n\r\n".
    bool sent = !chunked ? upstream.write({head, *piece}, after(timeLimit))
                : last   ? upstream.write({head, "0\r\n\r\n"}, after(timeLimit))
                         : upstream.write({head, chunkSize(piece->size()), *piece, "\r\n"}, after(timeLimit));
    // The head travels with the first piece and is empty in later writes. When the body has no
    // bytes, the empty last piece is the first and still takes the head along.
    head.clear();
    if (!sent) {
      result.outcome = ProxyOutcome::upstreamClosed;
      return false;
    }
    if (last) return true;
  }
}

}  // namespace

Headers endToEnd(const Headers& headers) {
  // The header names a Connection header lists describe that connection only.
  auto named = listItems(headers, "connection");
  Headers out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    if (isHopByHop(h.name)) continue;
    // With "Connection: keep-alive, X-Trace" the header X-Trace is dropped too, in any letter
    // case.
    if (std::any_of(named.begin(), named.end(), [&](std::string_view n) { return equalsIgnoringCase(n, h.name); }))
      continue;
    out.push_back(h);
  }
  return out;
}

BodyLength lengthForClient(const ResponseHead& answer, const Framing& framing, std::string_view method) {
  BodyLength length;
  if (framing.kind == Framing::Kind::length) length.bytes = framing.length;
  // An answer to HEAD has no body but may announce the length a GET would get, so the number comes
  // from the header and not from the framing. Without a usable header the length is left open.
  if (method == "HEAD") length.bytes = declaredLength(answer.headers);
  return length;
}

RequestHead forwardedRequest(const RequestHead& client) {
  RequestHead out{client.method, client.target, 1, endToEnd(client.headers)};
  std::erase_if(out.headers, [](const Header& h) { return equalsIgnoringCase(h.name, "expect"); });
  return out;
}

ProxyResult forward(Exchange& client, Connection& upstream, RequestHead head,
                    std::chrono::milliseconds timeLimit) {
  ProxyResult result;
  ClientWatch watch(upstream, client);

  const Framing& in = client.requestFraming();
  bool chunked = in.kind == Framing::Kind::chunked;
  // `head` must arrive without framing headers of its own, or the upstream would get them twice.
  if (in.kind == Framing::Kind::length) head.headers.push_back({"Content-Length", std::to_string(in.length)});
  if (chunked) head.headers.push_back({"Transfer-Encoding", "chunked"});
  std::string text = writeHead(head);
  // Without a body there is no piece for the head to travel with, so it is written alone.
  if (in.kind == Framing::Kind::none) {
    if (!upstream.write({text}, after(timeLimit))) {
      result.outcome = ProxyOutcome::upstreamClosed;
      return result;
    }
  } else if (!sendBody(client, upstream, text, chunked, timeLimit, result)) {
    return result;
  }
  // The time limit runs from here: the whole request is the worker's now.
  ProxyResult answered = passAnswer(client, upstream, after(timeLimit));
  // passAnswer() starts from a fresh result, in which the body counts as untouched.
  answered.clientBodyTouched = result.clientBodyTouched;
  return answered;
}

namespace {

// Reads the answer's head until `headBy`; informational answers stay on this side, but a 101 when
// `switchingTaken` (the request asked to switch protocols).
std::expected<ResponseHead, ProxyOutcome> readAnswerHead(Connection& upstream, Deadline headBy,
                                                         bool switchingTaken) {
  for (;;) {
    auto received = upstream.readHead(kMaxAnswerHead, headBy, headBy);
    if (!received) {
      return std::unexpected(received.error() == IoError::timedOut   ? ProxyOutcome::noHead
                             : received.error() == IoError::tooLarge ? ProxyOutcome::badHead
                                                                     : failureOf(received.error(), ProxyOutcome::upstreamClosed));
    }
    auto parsed = parseResponseHead(*received);
    if (!parsed) return std::unexpected(ProxyOutcome::badHead);
    if (parsed->status >= 200 || (switchingTaken && parsed->status == 101)) return std::move(*parsed);
  }
}

// Passes an answer whose head was read to the client, its body as the upstream writes it.
ProxyResult passAnswerWithHead(Exchange& client, Connection& upstream, const ResponseHead& answer) {
  ProxyResult result;
  const std::string& method = client.request().method;
  auto framing = responseFraming(answer, method);
  if (!framing) {
    result.outcome = ProxyOutcome::badHead;
    return result;
  }

  client.start(answer.status, answer.reason, endToEnd(answer.headers), lengthForClient(answer, *framing, method));

  BodyReader body(*framing);
  for (;;) {
    // What is held back goes out before a wait for more, so that a stream's head and each of its
    // chunks reach the client when they are written.
    if (!upstream.hasBuffered() && !client.flush()) {
      result.outcome = ProxyOutcome::clientGone;
      return result;
    }
    auto piece = upstream.readBody(body, kNoDeadline);
    if (!piece) {
      result.outcome = failureOf(piece.error(), ProxyOutcome::upstreamCut);
      client.abort();
      return result;
    }
    if (piece->empty()) break;
    if (!client.write(*piece)) {
      result.outcome = ProxyOutcome::clientGone;
      return result;
    }
  }
  if (!client.end()) {
    result.outcome = ProxyOutcome::clientGone;
    return result;
  }
  result.upstreamReusable = framing->kind != Framing::Kind::untilClose && !upstream.hasBuffered() &&
                            keepsAlive(answer.minorVersion, answer.headers);
  return result;
}

}  // namespace

ProxyResult passAnswer(Exchange& client, Connection& upstream, Deadline headBy) {
  ClientWatch watch(upstream, client);
  auto answer = readAnswerHead(upstream, headBy, false);
  if (!answer) return ProxyResult{.outcome = answer.error()};
  return passAnswerWithHead(client, upstream, *answer);
}

UpgradeResult forwardUpgrade(Exchange& client, Connection& upstream, RequestHead head,
                             std::string_view protocol, std::chrono::milliseconds timeLimit) {
  UpgradeResult out;
  ClientWatch watch(upstream, client);
  head.headers.push_back({"Connection", "Upgrade"});
  head.headers.push_back({"Upgrade", std::string(protocol)});
  if (!upstream.write({writeHead(head)}, after(timeLimit))) {
    out.result.outcome = ProxyOutcome::upstreamClosed;
    return out;
  }
  auto answer = readAnswerHead(upstream, after(timeLimit), true);
  if (!answer) {
    out.result.outcome = answer.error();
    return out;
  }
  if (answer->status != 101) {
    out.result = passAnswerWithHead(client, upstream, *answer);
    return out;
  }
  // The switch as the upstream made it (its Sec-WebSocket-* lines, say), with the two headers that
  // say what the connection now is.
  Headers headers = endToEnd(answer->headers);
  headers.push_back({"Connection", "Upgrade"});
  headers.push_back({"Upgrade", std::string(protocol)});
  client.start(101, "Switching Protocols", std::move(headers), BodyLength{});
  // Nothing after this is HTTP: the connection never carries another request.
  client.closeAfter();
  if (!client.end()) {
    out.result.outcome = ProxyOutcome::clientGone;
    return out;
  }
  out.switched = true;
  return out;
}

std::unique_ptr<Connection> ConnectionPool::take() {
  auto now = Clock::now();
  for (;;) {
    // Declared outside the locked block, so that a rejected connection is destroyed after the lock
    // is released. It has left the deque by then, so no other thread can take it during the check.
    std::pair<Clock::time_point, std::unique_ptr<Connection>> candidate;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return nullptr;
      candidate = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked with the lock released: the check asks the kernel, and every request takes a
    // connection, so a lock held across it keeps the others waiting.
    auto& [since, connection] = candidate;
    if (now - since < maxIdle_ && !connection->idleButNotQuiet()) return std::move(connection);
  }
}

void ConnectionPool::give(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  // Read under the lock, so that entries are added in the order of their times and the pruning
  // below can stop at the first one young enough.
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().first >= maxIdle_) idle_.pop_front();
  // When the pool is full the newcomer is dropped, not an older entry: it stays in the parameter
  // and is destroyed with it.
  if (idle_.size() < capacity_) idle_.emplace_back(now, std::move(connection));
}

void ConnectionPool::clear() {
  // Connections out on an exchange are not touched, and give() can still add them afterwards.
  std::lock_guard lock(mu_);
  idle_.clear();
}

}  // namespace local::http1
