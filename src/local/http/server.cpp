/*
 * Turns an HTTP exchange into a request, an endpoint call and an answer. listen() opens the port
 * and hands http1's server a callback into serve(), which reads the body, lets dispatch() pick the
 * endpoint, writes the log line and then sends. Requests run on several threads and read the route
 * table and default headers without a lock, so both must be complete before start(). A failure
 * before an endpoint is reached is answered with a JSON error, or with nothing when the client is
 * gone.
 */
#include "local/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "local/http/access_log.h"
#include "local/http/errors.h"
#include "support/json.h"
#include "support/percent.h"

namespace local::http {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}


std::string peerOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // An unknown peer, or one that is neither IPv4 nor IPv6, gives an empty string rather than an
  // error.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

void jsonError(Response& response, int status) {
  response.status = status;
  auto text = support::encode(errorBody(transportError(status)));
  response.setContent(text ? *text : std::string("{}"), "application/json");
}

}  // namespace


std::vector<std::pair<std::string, std::string>> formFields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting comes before decoding, so an encoded & or = stays part of its name or value. For
  // example, "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pieces are skipped, and
  // only the first = divides.
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(support::percentDecode(piece.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : support::percentDecode(piece.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto v = http1::headerValue(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers)
    if (http1::equalsIgnoringCase(h.name, name)) {
      h.value = value;
      return;
    }
  headers.push_back({std::string(name), std::string(value)});
}

void Response::setContent(std::string text, std::string_view type) {
  body = std::move(text);
  setHeader("Content-Type", type);
}

std::expected<std::unique_ptr<Server>, std::string> Server::listen(const ServerSettings& settings) {
  std::unique_ptr<Server> s(new Server(settings));
  http1::ServerOptions options;
  options.port = settings.port;
  options.maxConnections = settings.threads;
  options.maxBody = settings.maxBody;
  options.keepAlive = settings.keepAlive;
  options.readIdle = settings.readIdle;
  options.maxIdle = settings.maxIdle;
  options.tls = settings.tls;
  // The callback keeps the raw pointer; the object lives on the heap, so its address holds when
  // the unique_ptr is returned.
  auto server = http1::Server::listen(options, [raw = s.get()](http1::Exchange& e) { raw->serve(e); });
  if (!server) return std::unexpected(server.error());
  s->server_ = std::move(*server);
  return s;
}

// Stops first, while the routes and settings that running requests use still exist.
Server::~Server() { stop(); }

void Server::add(std::string method, std::string_view pattern, Endpoint endpoint) {
  RE2::Options o;
  o.set_log_errors(false);
  routes_.push_back({std::move(method), std::make_unique<RE2>(pattern, o), std::move(endpoint)});
}

void Server::get(std::string_view pattern, Endpoint endpoint) { add("GET", pattern, std::move(endpoint)); }
void Server::post(std::string_view pattern, Endpoint endpoint) { add("POST", pattern, std::move(endpoint)); }
void Server::put(std::string_view pattern, Endpoint endpoint) { add("PUT", pattern, std::move(endpoint)); }
void Server::del(std::string_view pattern, Endpoint endpoint) { add("DELETE", pattern, std::move(endpoint)); }

void Server::start() { server_->start(); }

void Server::stop() {
  // Null when listen() failed and destroys the half-built object.
  if (server_) server_->stop();
}

std::expected<std::string, int> Server::readBody(http1::Exchange& exchange) {
  const http1::Framing& framing = exchange.requestFraming();
  if (framing.kind == http1::Framing::Kind::length && framing.length > settings_.maxBody)
    return std::unexpected(413);
  // Whole MiB count below: with the default bodyTime, 48 MiB declared gives 10 + 48 = 58 seconds;
  // a chunked body declares nothing and gets 10.
  auto declared = framing.kind == http1::Framing::Kind::length ? framing.length : 0;
  // A client that sends its body a byte at a time holds a thread: only for so long.
  auto deadline = http1::after(settings_.bodyTime + std::chrono::seconds(declared >> 20));
  std::string body;
  for (;;) {
    auto piece = exchange.readBody();
    if (!piece) {
      if (piece.error() == http1::BodyError::tooLarge) return std::unexpected(413);
      return std::unexpected(0);  // gone, broken or stopping: no answer
    }
    if (piece->empty()) return body;
    // A chunked body declares no length, so its pieces are counted here, before each is appended.
    if (body.size() + piece->size() > settings_.maxBody) return std::unexpected(413);
    body += *piece;
    if (http1::Clock::now() > deadline)
      return std::unexpected(408);
  }
}

void Server::dispatch(Request& request, Response& response) const {
  std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  // The first route that fits, in the order they were added, takes the request. A path known only
  // under another method falls through to 404.
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    int groups = route.pattern->NumberOfCapturingGroups();
    // RE2 gives -1 groups for a pattern that did not compile; such a route never matches.
    if (groups < 0) continue;
    std::vector<std::string> captures(static_cast<std::size_t>(groups));
    // RE2 writes each group through a pointer to an Arg that points at a string; all three vectors
    // have their full size from the start, so those pointers stay valid.
    std::vector<RE2::Arg> args(captures.size());
    std::vector<const RE2::Arg*> argp(captures.size());
    for (std::size_t i = 0; i < captures.size(); ++i) {
      args[i] = &captures[i];
      argp[i] = &args[i];
    }
    if (!RE2::FullMatchN(request.path, *route.pattern, argp.data(), groups)) continue;
    request.matches.clear();
    request.matches.push_back(request.path);
    for (auto& c : captures) request.matches.push_back(std::move(c));
    try {
      route.endpoint(request, response);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "internal error: %s\n", e.what());
      // Drops whatever the endpoint had set before it threw, so no half-made header or body goes
      // out with the 500.
      response = Response{};
      jsonError(response, 500);
    }
    return;
  }
  jsonError(response, 404);
}

void Server::serve(http1::Exchange& exchange) {
  auto started = std::chrono::steady_clock::now();
  const http1::RequestHead& head = exchange.request();
  Request request;
  request.method = head.method;
  request.target = head.target;
  std::string_view target = head.target;
  // Cut at the ? before decoding, so an encoded one (%3F) stays in the path.
  auto q = target.find('?');
  request.path = support::percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) request.params = formFields(target.substr(q + 1));
  request.headers = head.headers;
  request.remoteAddress = peerOf(exchange.clientFd());

  Response response;
  if (auto body = readBody(exchange); !body) {
    int status = body.error();
    // Leaves before the log step too: no answer, no line.
    if (status == 0) return exchange.closeAfter();
    jsonError(response, status);
    // Unread body bytes may still follow, and could not be told from the next request.
    exchange.closeAfter();
  } else {
    request.body = std::move(*body);
    dispatch(request, response);
  }
  // Logged just before the answer goes out, so the line is there by the time a client has it.
  if (settings_.requestLog) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    std::string duration = fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(elapsed).count());
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string code = response.logCode.empty() ? errorCodeOf(response.body) : response.logCode;
    std::string line = accessLogLine(now, escapedForLog(request.method), loggablePath(request.path, request.target),
                                     response.status, duration, code);
    // Held only to the end of this block, so a slow client in send() does not keep other requests
    // from logging.
    std::lock_guard lock(logMutex());
    std::fputs(line.c_str(), stderr);
  }
  send(exchange, response);
}

void Server::send(http1::Exchange& exchange, Response& response) const {
  // A copy, since the defaults are shared between requests. A header of the answer replaces the
  // default of the same name, whatever its case; others are appended.
  http1::Headers headers = defaultHeaders_;
  for (auto& h : response.headers) {
    bool replaced = false;
    for (auto& d : headers)
      if (http1::equalsIgnoringCase(d.name, h.name)) {
        d.value = h.value;
        replaced = true;
      }
    if (!replaced) headers.push_back(h);
  }
  exchange.start(response.status, http1::reasonPhrase(response.status), std::move(headers),
                 http1::BodyLength{response.body.size()});
  if (!response.body.empty()) exchange.write(response.body);
  (void)exchange.end();
}

}  // namespace local::http
