#include "local/http1/loop_connection.h"

#include "local/http1/proxy.h"

namespace local::http1 {
namespace {


// The loop waits for an answer's body up to this size; a larger one streams from a thread.
constexpr std::uint64_t kMaxLoopBody = 256 * 1024;

}  // namespace

LoopConnection::LoopConnection(Server& server, Connection client, bool kept)
    : server_(server), client_(std::move(client)), kept_(kept) {}

LoopConnection::~LoopConnection() {
  // (A connection given to a thread was forgotten before it went; its descriptor here is -1.)
  if (route_ && route_->upstream) server_.loop_.forget(route_->upstream->fd());
  server_.loop_.forget(client_.fd());
}

void LoopConnection::watchClient(Deadline deadline, bool writing) {
  std::uint32_t events = EPOLLIN | EPOLLRDHUP | (writing ? EPOLLOUT : 0u);
  server_.loop_.watch(client_, events, deadline, this);
  clientWriting_ = writing;
}

void LoopConnection::close() { server_.drop(this); }

void LoopConnection::begin() {
  clientUnread_ = true;  // a new connection's bytes may be there before its watch
  if (client_.handshaking()) {
    // The handshake is due whole within readIdle, as a head is once its first byte came.
    phase_ = Phase::handshaking;
    headBy_ = after(server_.options_.readIdle);
    return shakeHands();
  }
  awaitRequest();
}

void LoopConnection::shakeHands() {
  switch (client_.handshake()) {
    case TlsSession::Step::done: return awaitRequest();
    case TlsSession::Step::wantRead: return watchClient(headBy_);
    case TlsSession::Step::wantWrite: return watchClient(headBy_, true);
    case TlsSession::Step::failed:
      // Not TLS (plain HTTP, most likely): what it sent is dropped, so that it sees the
      // connection closed rather than reset.
      client_.dropUnread();
      return close();
  }
}

bool LoopConnection::idle() const {
  return phase_ == Phase::handshaking || phase_ == Phase::awaitingHead;
}

void LoopConnection::awaitRequest() {
  phase_ = Phase::awaitingHead;
  headBy_ = kNoDeadline;
  idleSince_ = Clock::now();
  auto& o = server_.options_;
  watchClient(after(kept_ ? o.keepAlive : o.readIdle));
  // A client may have sent its next request with the last one.
  if (client_.hasBuffered() && takeHead()) return;
  if (clientUnread_) return clientReadable();
  if (client_.hasBuffered()) {
    headBy_ = after(o.readIdle);
    watchClient(headBy_);
  }
}

void LoopConnection::ready(int fd, std::uint32_t events) {
  if (fd != client_.fd()) return upstreamReadable();
  // What the client sends while the loop is busy with its request waits for the next one.
  if (phase_ != Phase::awaitingHead && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) clientUnread_ = true;
  switch (phase_) {
    case Phase::handshaking: return shakeHands();
    case Phase::awaitingHead: return clientReadable();
    case Phase::awaitingAnswer: return;
    case Phase::answering: return writeAnswer();
  }
}

void LoopConnection::expired(int) {
  switch (phase_) {
    // A client idle past its time, or one too slow with its handshake or head, is let go without
    // an answer.
    case Phase::handshaking:
    case Phase::awaitingHead: return close();
    // The thread finds the time limit passed and answers for it.
    case Phase::awaitingAnswer: return handOff();
    // The client left its answer unread.
    case Phase::answering: return close();
  }
}

bool LoopConnection::receiveFromClient() {
  clientUnread_ = false;
  for (;;) {
    auto received = client_.receiveNow();
    if (!received) return false;
    if (*received < Connection::kReadSize) return true;
    // More may be waiting, and no new event tells of it: it is read once this head is served
    // (or refused).
    if (auto extent = client_.headInBuffer(server_.options_.maxHead); !extent || *extent) {
      clientUnread_ = true;
      return true;
    }
  }
}

void LoopConnection::clientReadable() {
  if (!receiveFromClient()) return close();
  if (!client_.hasBuffered()) return;
  if (takeHead()) return;
  // Part of a head: the rest is due within readIdle of its first byte.
  if (headBy_ == kNoDeadline) {
    headBy_ = after(server_.options_.readIdle);
    watchClient(headBy_);
  }
}

bool LoopConnection::takeHead() {
  auto extent = client_.headInBuffer(server_.options_.maxHead);
  if (extent && !*extent && !client_.cannotBeginRequest()) return false;
  std::optional<RequestHead> head;
  std::optional<Route> route;
  // A head too large or not HTTP is answered by a thread, which finds the same. The loop carries
  // only a request without a body on a connection that stays open after it.
  if (extent && *extent) {
    auto parsed = parseRequestHead(client_.unread().substr(0, (*extent)->length));
    if (parsed && server_.router_ && parsed->minorVersion >= 1 && keepsAlive(parsed->minorVersion, parsed->headers)) {
      auto framing = requestFraming(*parsed);
      if (framing && framing->kind == Framing::Kind::none) route = server_.router_(*parsed);
    }
    if (route) head = std::move(*parsed);
  }
  if (!route) {
    server_.loop_.forget(client_.fd());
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
  watchClient(kNoDeadline);
  server_.loop_.watch(*route_->upstream, EPOLLIN | EPOLLRDHUP, headBy_, this);
}

void LoopConnection::releaseUpstream(bool keep) {
  server_.loop_.park(*route_->upstream);
  if (keep) route_->keep(std::move(route_->upstream));
  else server_.loop_.forget(route_->upstream->fd());
  route_.reset();
}

void LoopConnection::upstreamReadable() {
  Connection& upstream = *route_->upstream;
  // A closed upstream is told as such by the thread, which reads the same end.
  for (;;) {
    auto received = upstream.receiveNow();
    if (!received) return handOff();
    if (*received < Connection::kReadSize) break;
    if (upstream.unread().size() > kMaxAnswerHead + kMaxLoopBody) return handOff();
  }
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
  releaseUpstream(keepsAlive(answer->minorVersion, answer->headers) && !upstream.hasBuffered());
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
    if (!clientWriting_) watchClient(after(server_.options_.writeIdle), true);
    return;
  }
  answer_.clear();
  awaitRequest();
}

void LoopConnection::handOff(std::string unsent) {
  server_.loop_.forget(route_->upstream->fd());
  server_.loop_.forget(client_.fd());
  server_.finishOnThread(std::move(client_), std::move(request_), std::move(*route_), std::move(unsent), headBy_);
  route_.reset();
  close();
}

void LoopConnection::stopping() {
  if (phase_ != Phase::awaitingAnswer) return;
  Exchange exchange(client_, request_, Framing{}, server_.options_);
  route_->finish(exchange, std::move(route_->upstream), headBy_);
  (void)server_.conclude(exchange);
}

}  // namespace local::http1
