#include "local/http1/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace local::http1 {
namespace {

// Threads beyond these end after idling this long.
constexpr std::size_t kKeptThreads = 4;
constexpr auto kThreadIdle = std::chrono::seconds(30);
// What is left of a request body the handler did not read is dropped up to this much; past it
// the connection closes instead.
constexpr std::uint64_t kSkippable = 1024 * 1024;
// How long a closing connection takes what the client still sends.
constexpr auto kLinger = std::chrono::seconds(2);

bool noBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

Exchange::Exchange(Connection& connection, const RequestHead& request, Framing framing,
                   const ServerOptions& options)
    : connection_(connection), request_(request), framing_(framing), options_(options),
      body_(framing) {
  continueOwed_ = !body_.done() && hasToken(request.headers, "expect", "100-continue");
}

const StopSignal& Exchange::stopSignal() const { return connection_.stopSignal(); }

std::expected<std::string_view, BodyError> Exchange::readBody() {
  if (bodyFailed_) return std::unexpected(BodyError::broken);
  if (body_.done()) return std::string_view();
  if (framing_.kind == Framing::Kind::length && framing_.length > options_.maxBody) {
    bodyFailed_ = true;
    return std::unexpected(BodyError::tooLarge);
  }
  if (continueOwed_) {
    continueOwed_ = false;
    if (!connection_.write({"HTTP/1.1 100 Continue\r\n\r\n"}, after(options_.writeIdle))) {
      bodyFailed_ = true;
      return std::unexpected(BodyError::broken);
    }
  }
  auto piece = connection_.readBody(body_, after(options_.readIdle));
  if (!piece) {
    bodyFailed_ = true;
    return std::unexpected(piece.error() == IoError::stopped ? BodyError::stopped : BodyError::broken);
  }
  if (body_.bytesRead() > options_.maxBody) {
    bodyFailed_ = true;
    return std::unexpected(BodyError::tooLarge);
  }
  return *piece;
}

void Exchange::start(int status, std::string_view reason, Headers headers, BodyLength length) {
  started_ = true;
  bool head = request_.method == "HEAD";
  bodyless_ = head || noBodyStatus(status);
  length_ = length.bytes;
  ResponseHead out;
  out.status = status;
  out.reason = reason;
  out.headers = std::move(headers);
  if (bodyless_) {
    if (head && length_ && !noBodyStatus(status))
      out.headers.push_back({"Content-Length", std::to_string(*length_)});
  } else if (length_) {
    out.headers.push_back({"Content-Length", std::to_string(*length_)});
  } else if (request_.minorVersion >= 1) {
    chunked_ = true;
    out.headers.push_back({"Transfer-Encoding", "chunked"});
  } else {
    close_ = true;  // an HTTP/1.0 client learns the end of the body from the connection's end
  }
  // A body that failed or was never asked for (the client waits for "100 Continue") leaves the
  // connection in no state for another request.
  if (bodyFailed_ || continueOwed_ || !keepsAlive(request_.minorVersion, request_.headers)) close_ = true;
  if (close_) out.headers.push_back({"Connection", "close"});
  else if (request_.minorVersion == 0) out.headers.push_back({"Connection", "keep-alive"});
  head_ = writeHead(out);
}

bool Exchange::send(std::initializer_list<std::string_view> pieces) {
  if (broken_) return false;
  if (!connection_.write(pieces, after(options_.writeIdle))) broken_ = true;
  return !broken_;
}

bool Exchange::write(std::string_view piece) {
  if (bodyless_ || piece.empty()) return flush();
  written_ += piece.size();
  if (length_ && written_ > *length_) {
    broken_ = true;  // more than the length said: the answer cannot be framed any more
    return false;
  }
  std::string head = std::move(head_);
  head_.clear();
  if (!chunked_) return send({head, piece});
  char size[24];
  auto [end, ec] = std::to_chars(size, size + sizeof size - 2, piece.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  return send({head, std::string_view(size, static_cast<std::size_t>(end - size)), piece, "\r\n"});
}

bool Exchange::flush() {
  if (head_.empty()) return !broken_;
  std::string head = std::move(head_);
  head_.clear();
  return send({head});
}

bool Exchange::end() {
  if (ended_) return !broken_;
  ended_ = true;
  std::string head = std::move(head_);
  head_.clear();
  if (!bodyless_ && length_ && written_ != *length_) {
    (void)send({head});
    broken_ = true;  // shorter than it said: the client must see the answer cut
    return false;
  }
  if (chunked_ && !bodyless_) return send({head, "0\r\n\r\n"});
  return send({head});
}

void Exchange::abort() {
  if (!head_.empty()) (void)flush();
  broken_ = true;
  ended_ = true;
}

void Exchange::reply(int status, std::string_view text) {
  start(status, {}, {{"Content-Type", "text/plain; charset=utf-8"}}, BodyLength{text.size()});
  (void)write(text);
  (void)end();
}

bool Exchange::reusable() const {
  return ended_ && !broken_ && !close_ && !bodyFailed_ && !connection_.stopSignal().raised();
}

bool Exchange::skipBody() {
  if (body_.done()) return true;
  if (bodyFailed_ || continueOwed_) return false;
  if (framing_.kind == Framing::Kind::length && framing_.length - body_.bytesRead() > kSkippable)
    return false;
  Deadline deadline = after(options_.readIdle);
  while (!body_.done()) {
    auto piece = connection_.readBody(body_, deadline);
    if (!piece || body_.bytesRead() > kSkippable) return false;
  }
  return true;
}

Server::Server(const ServerOptions& options, Handler handler)
    : options_(options), handler_(std::move(handler)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::listen(const ServerOptions& options,
                                                                   Handler handler) {
  std::unique_ptr<Server> s(new Server(options, std::move(handler)));
  if (s->stop_.fd() < 0) return std::unexpected("cannot create an event descriptor");
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(fmt::format("cannot create a socket: {}", std::strerror(errno)));
  // Reuse of an address in TIME_WAIT, never a second listener on the same port.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(options.port));
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, std::strerror(errno)));
  s->port_ = ntohs(a.sin_port);
  s->listener_ = std::move(fd);
  return s;
}

void Server::start() {
  std::lock_guard lock(mu_);
  if (!acceptor_.joinable() && !stopping_) acceptor_ = std::thread([this] { acceptLoop(); });
}

void Server::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    // A burst of clients is taken in one go.
    for (;;) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      hand(support::UniqueFd(c));
    }
  }
}

void Server::hand(support::UniqueFd socket) {
  std::lock_guard lock(mu_);
  reapFinished();
  waiting_.push_back(std::move(socket));
  // A thread is started only when more connections wait than threads are free to take them.
  if (waiting_.size() > idle_ && threads_.size() < options_.maxConnections) {
    std::thread t([this] { connectionThread(); });
    threads_.emplace(t.get_id(), std::move(t));
  } else {
    work_.notify_one();
  }
}

void Server::connectionThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = work_.wait_for(lock, kThreadIdle, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_ || (!woken && threads_.size() - finished_.size() > kKeptThreads)) break;
    if (waiting_.empty()) continue;
    support::UniqueFd socket = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    serve(std::move(socket));
    lock.lock();
  }
  finished_.push_back(std::this_thread::get_id());
}

void Server::reapFinished() {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
}

void Server::refuse(Connection& connection, int status, std::string_view why) {
  RequestHead unknown{"GET", "/", 1, {}};
  Exchange refusal(connection, unknown, {}, options_);
  refusal.closeAfter();
  refusal.reply(status, fmt::format("{}\n", why));
  connection.closeGently(after(kLinger));
}

void Server::serve(support::UniqueFd socket) {
  Connection connection(std::move(socket), stop_);
  bool first = true;
  for (;;) {
    // A new connection gets its first request within readIdle; a kept one is closed when idle.
    auto text = connection.readHead(options_.maxHead,
                                    after(first ? options_.readIdle : options_.keepAlive),
                                    after(options_.readIdle));
    first = false;
    if (!text) {
      if (text.error() == IoError::tooLarge) refuse(connection, 431, "The request's head is too large.");
      return;
    }
    auto head = parseRequestHead(*text);
    if (!head) return refuse(connection, head.error().status, head.error().message);
    auto framing = requestFraming(*head);
    if (!framing) return refuse(connection, framing.error().status, framing.error().message);
    Exchange exchange(connection, *head, *framing, options_);
    handler_(exchange);
    if (!exchange.started()) exchange.reply(500, "The request was not answered.\n");
    else (void)exchange.end();
    if (!exchange.reusable() || !exchange.skipBody()) return connection.closeGently(after(kLinger));
  }
}

void Server::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  stop_.raise();
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    work_.notify_all();
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
  waiting_.clear();
  listener_.close();
}

}  // namespace local::http1
