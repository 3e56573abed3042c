#include "local/http1/loop_connection.h"

#include "local/http1/proxy.h"

namespace local::http1 {
namespace {

// The loop waits for an answer's body up to this size; a larger one streams from a thread.
constexpr std::uint64_t kMaxLoopBody = 256 * 1024;

}  // namespace

LoopConnection::LoopConnection(Server& server, Connection client, bool kept)
    : server_(server), client_(std::move(client)), kept_(kept) {}

LoopConnection::~LoopConnection() { unwatch(); }

void LoopConnection::watch(int fd, std::uint32_t events, Deadline deadline) {
  if (watched_ >= 0 && watched_ != fd) server_.loop_.forget(watched_);
  watched_ = fd;
  server_.loop_.watch(fd, events, deadline, this);
}

void LoopConnection::unwatch() {
  if (watched_ >= 0) server_.loop_.forget(watched_);
  watched_ = -1;
}

void LoopConnection::close() { server_.drop(this); }

void LoopConnection::begin() { awaitRequest(); }

void LoopConnection::awaitRequest() {
  phase_ = Phase::awaitingHead;
  headBy_ = kNoDeadline;
  // A client may have sent its next request with the last one.
  if (client_.hasBuffered()) {
    if (takeHead()) return;
    headBy_ = after(server_.options_.readIdle);
  }
  auto& o = server_.options_;
  Deadline deadline = headBy_ != kNoDeadline ? headBy_ : after(kept_ ? o.keepAlive : o.readIdle);
  watch(client_.fd(), EPOLLIN | EPOLLRDHUP, deadline);
}

void LoopConnection::stopping() {
  if (phase_ != Phase::awaitingAnswer) return;
  unwatch();
  Exchange exchange(client_, request_, Framing{}, server_.options_);
  route_->finish(exchange, std::move(route_->upstream), headBy_);
  (void)server_.conclude(exchange);
}

void LoopConnection::ready(std::uint32_t) {
  switch (phase_) {
    case Phase::awaitingHead: return clientReadable();
    case Phase::awaitingAnswer: return upstreamReadable();
    case Phase::answering: return writeAnswer();
  }
}

void LoopConnection::expired() {
  switch (phase_) {
    // A client idle past its time, or one too slow with its head, is let go without an answer.
    case Phase::awaitingHead: return close();
    // The thread finds the time limit passed and answers for it.
    case Phase::awaitingAnswer: return handOff();
    // The client left its answer unread.
    case Phase::answering: return close();
  }
}

void LoopConnection::clientReadable() {
  auto received = client_.receiveNow();
  if (!received) return close();
  if (!*received) return;
  if (takeHead()) return;
  // Part of a head: the rest is due within readIdle of its first byte.
  if (headBy_ == kNoDeadline) {
    headBy_ = after(server_.options_.readIdle);
    watch(client_.fd(), EPOLLIN | EPOLLRDHUP, headBy_);
  }
}

bool LoopConnection::takeHead() {
  auto extent = client_.headInBuffer(server_.options_.maxHead);
  // A head too large or not HTTP is answered by a thread, which finds the same.
  if (!extent) {
    unwatch();
    server_.serveOnThread(std::move(client_));
    close();
    return true;
  }
  if (!*extent) return false;
  auto head = parseRequestHead(client_.unread().substr(0, (*extent)->length));
  std::optional<Route> route;
  // The loop carries only a request without a body on a connection that stays open after it.
  if (head && server_.router_ && head->minorVersion >= 1 && keepsAlive(head->minorVersion, head->headers)) {
    auto framing = requestFraming(*head);
    if (framing && framing->kind == Framing::Kind::none) route = server_.router_(*head);
  }
  unwatch();
  if (!route) {
    server_.serveOnThread(std::move(client_));
    close();
    return true;
  }
  client_.consume((*extent)->whole);
  exchange(std::move(*head), std::move(*route));
  return true;
}

void LoopConnection::exchange(RequestHead request, Route route) {
  request_ = std::move(request);
  route_ = std::move(route);
  std::string text = writeHead(route_->head);
  auto sent = route_->upstream->sendNow(text);
  if (!sent || *sent < text.size()) {
    // Rare (an upstream that stopped reading): the thread sends the rest with a deadline, or
    // finds the connection broken.
    return handOff(text.substr(sent ? *sent : 0));
  }
  phase_ = Phase::awaitingAnswer;
  headBy_ = after(route_->timeLimit);
  watch(route_->upstream->fd(), EPOLLIN | EPOLLRDHUP, headBy_);
}

void LoopConnection::upstreamReadable() {
  Connection& upstream = *route_->upstream;
  auto received = upstream.receiveNow();
  // A closed upstream is told as such by the thread, which reads the same end.
  if (!received) return handOff();
  if (!*received) return;
  auto extent = upstream.headInBuffer(kMaxAnswerHead);
  if (!extent) return handOff();
  if (!*extent) return;
  auto answer = parseResponseHead(upstream.unread().substr(0, (*extent)->length));
  if (!answer || answer->status < 200) return handOff();
  auto framing = responseFraming(*answer, request_.method);
  if (!framing) return handOff();
  std::uint64_t bodySize = 0;
  if (framing->kind == Framing::Kind::length) bodySize = framing->length;
  else if (framing->kind != Framing::Kind::none) return handOff();  // chunks or until close: a stream
  if (bodySize > kMaxLoopBody) return handOff();
  // The rest of the body is waited for; past the time limit the thread passes it on as it comes.
  if (upstream.unread().size() - (*extent)->whole < bodySize) return;

  std::string_view body = upstream.unread().substr((*extent)->whole, static_cast<std::size_t>(bodySize));
  auto framed = frameAnswer(request_, answer->status, answer->reason, endToEnd(answer->headers),
                            lengthForClient(*answer, *framing, request_.method), false);
  answer_ = std::move(framed.head);
  if (!framed.bodyless) answer_ += body;
  upstream.consume((*extent)->whole + static_cast<std::size_t>(bodySize));
  bool reusable = keepsAlive(answer->minorVersion, answer->headers) && !upstream.hasBuffered();
  unwatch();
  if (reusable) route_->keep(std::move(route_->upstream));
  route_.reset();
  if (framed.close) return close();  // not for a request the loop takes; never left half-framed
  phase_ = Phase::answering;
  sent_ = 0;
  kept_ = true;
  writeAnswer();
}

void LoopConnection::writeAnswer() {
  auto sent = client_.sendNow(std::string_view(answer_).substr(sent_));
  if (!sent) return close();
  sent_ += *sent;
  if (sent_ < answer_.size()) {
    if (watched_ < 0) watch(client_.fd(), EPOLLOUT, after(server_.options_.writeIdle));
    return;
  }
  answer_.clear();
  awaitRequest();
}

void LoopConnection::handOff(std::string unsent) {
  unwatch();
  server_.finishOnThread(std::move(client_), std::move(request_), std::move(*route_), std::move(unsent), headBy_);
  close();
}

}  // namespace local::http1
