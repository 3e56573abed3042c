#include "local/http1/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "local/http1/loop_connection.h"

namespace local::http1 {
namespace {

// Threads beyond these end after idling this long.
constexpr std::size_t kKeptThreads = 4;
constexpr auto kThreadIdle = std::chrono::seconds(30);
// How long a closing connection takes what the client still sends.
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

std::size_t idleBound(std::uint64_t openFilesLimit) {
  // Kept back for the store, the workers' pipes and channels, and the threads' own connections.
  constexpr std::uint64_t kReserved = 256;
  std::uint64_t share = openFilesLimit > kReserved ? (openFilesLimit - kReserved) / 4 : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 16, 16384));
}

Server::Server(const ServerOptions& options, Handler handler, Router router)
    : options_(options), handler_(std::move(handler)), router_(std::move(router)), loop_(stop_) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::listen(const ServerOptions& options,
                                                                   Handler handler, Router router) {
  std::unique_ptr<Server> s(new Server(options, std::move(handler), std::move(router)));
  if (s->options_.maxIdle == 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    s->options_.maxIdle = idleBound(files.rlim_cur);
  }
  if (s->stop_.fd() < 0 || !s->loop_.valid()) return std::unexpected("cannot create an event descriptor");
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
  if (!loopThread_.joinable() && !stopping_) loopThread_ = std::thread([this] { loop(); });
}

void Server::loop() {
  loop_.watch(listener_.get(), EPOLLIN, kNoDeadline, this);
  loop_.run();
}

void Server::ready(int, std::uint32_t) { acceptAll(); }

void Server::acceptAll() {
  // A burst of clients is taken in one go.
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    Connection connection(support::UniqueFd(c), stop_);
    if (options_.tls) {
      auto session = TlsSession::accept(*options_.tls, connection.fd());
      if (!session) continue;
      connection.secure(std::move(session));
    }
    adopt(std::move(connection), false);
  }
}

void Server::makeRoom() {
  if (held_.size() < options_.maxIdle) return;
  LoopConnection* oldest = nullptr;
  for (auto& [connection, owned] : held_)
    if (connection->idle() && (!oldest || connection->idleSince() < oldest->idleSince())) oldest = connection;
  // A client that opened a connection and sent nothing (or not all of a head) gives way to a
  // newcomer rather than keep it out; one in the middle of an exchange is never cut.
  if (oldest) drop(oldest);
}

void Server::adopt(Connection connection, bool kept) {
  makeRoom();
  auto held = std::make_unique<LoopConnection>(*this, std::move(connection), kept);
  LoopConnection* raw = held.get();
  held_.emplace(raw, std::move(held));
  raw->begin();
}

void Server::drop(LoopConnection* connection) { held_.erase(connection); }

void Server::serveOnThread(Connection connection) {
  runOnThread([this, c = std::move(connection)]() mutable { serve(std::move(c)); });
}

void Server::finishOnThread(Connection client, RequestHead request, Route route, std::string unsent,
                            Deadline headBy) {
  runOnThread([this, c = std::move(client), request = std::move(request), route = std::move(route),
               unsent = std::move(unsent), headBy]() mutable {
    // What the upstream did not take at once goes first; should it fail, the wait for the head
    // that follows finds out why.
    if (!unsent.empty()) {
      headBy = after(route.timeLimit);
      if (!route.upstream->write({unsent}, headBy)) headBy = Clock::now();
    }
    Exchange exchange(c, request, Framing{}, options_);
    route.finish(exchange, std::move(route.upstream), headBy);
    carryOn(exchange, c);
  });
}

void Server::runOnThread(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  reapFinished();
  if (stopping_) return;
  waiting_.push_back(std::move(task));
  // A thread is started only when more tasks wait than threads are free to take them.
  if (waiting_.size() > idle_ && threads_.size() < options_.maxConnections) {
    std::thread t([this] { workerThread(); });
    threads_.emplace(t.get_id(), std::move(t));
  } else {
    work_.notify_one();
  }
}

void Server::workerThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = work_.wait_for(lock, kThreadIdle, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_ || (!woken && threads_.size() - finished_.size() > kKeptThreads)) break;
    if (waiting_.empty()) continue;
    auto task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds (a connection) goes with it, not at the next task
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

bool Server::conclude(Exchange& exchange) {
  if (!exchange.started()) exchange.reply(500, "The request was not answered.\n");
  else (void)exchange.end();
  return exchange.reusable() && exchange.skipBody();
}

void Server::serve(Connection connection) {
  // The loop found the head whole in the buffer (or found it too large, or not HTTP).
  if (connection.cannotBeginRequest()) return refuse(connection, 400, "The request is not HTTP.");
  auto text = connection.readHead(options_.maxHead, after(options_.readIdle), after(options_.readIdle));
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
  carryOn(exchange, connection);
}

void Server::carryOn(Exchange& exchange, Connection& connection) {
  if (!conclude(exchange)) return connection.closeGently(after(kLinger));
  // Between requests the loop waits for the client, not a thread; it also takes a request that
  // came early.
  loop_.post([this, c = std::move(connection)]() mutable { adopt(std::move(c), true); });
}

void Server::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  stop_.raise();
  if (loopThread_.joinable()) loopThread_.join();
  for (auto& [connection, owned] : held_) connection->stopping();
  held_.clear();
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
