// The service's HTTP server (the API and the console): a table of routes over http1's server,
// whose event loop holds idle connections and reads heads (and, with TLS, handshakes), so that a
// slow or idle client costs no thread. A request is read whole within its deadlines and handed to
// the endpoint its method and path match; the endpoint's answer goes out whole. (cpp-httplib's
// server, used before, gives each connection a thread from the moment it is accepted: eighty
// clients sending a byte a second held every thread, and with them the API.)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "local/http1/message.h"
#include "local/http1/server.h"
#include "local/http1/tls.h"

namespace local::http {

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> params;  // the query's, decoded, in order
  http1::Headers headers;
  std::string body;
  // The path's captures by the route's pattern, percent-decoded; [0] is the whole path.
  std::vector<std::string> matches;
  std::string remoteAddress;

  // The first header line named `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The first query parameter named `name`.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  http1::Headers headers;
  std::string body;
  // The error code the request log shows for an answer of 400 or above that is not the JSON
  // envelope (a page's plain refusal); empty: read from the body.
  std::string logCode;

  void setHeader(std::string_view name, std::string_view value);
  void setContent(std::string body, std::string_view type);
};

using Endpoint = std::function<void(const Request&, Response&)>;

struct ServerSettings {
  int port = 0;  // 0 picks a free one
  std::shared_ptr<const http1::TlsContext> tls;
  std::uint64_t maxBody = 48 * 1024 * 1024;
  // A head is due whole this long after its first byte (a handshake after the connection), and
  // each next piece of a body within it too.
  std::chrono::milliseconds readIdle{3000};
  // The whole body is due within bodyTime plus a second for each MiB it declares.
  std::chrono::milliseconds bodyTime{10000};
  std::chrono::milliseconds keepAlive{5000};
  // Requests served at once, each on a thread; more wait for one.
  std::size_t threads = 64;
  std::size_t maxIdle = 0;  // see http1::ServerOptions
  bool requestLog = true;   // one line per request on standard error
};

class Server {
 public:
  // Listens on 127.0.0.1; nothing is answered until start().
  static std::expected<std::unique_ptr<Server>, std::string> listen(const ServerSettings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are added before start(); a pattern matches the whole decoded path. GET routes answer
  // HEAD too.
  void get(std::string_view pattern, Endpoint endpoint);
  void post(std::string_view pattern, Endpoint endpoint);
  void put(std::string_view pattern, Endpoint endpoint);
  void del(std::string_view pattern, Endpoint endpoint);
  // Headers every answer carries.
  void setDefaultHeaders(http1::Headers headers) { defaultHeaders_ = std::move(headers); }

  void start();
  // Ends every connection and waits for the requests in flight.
  void stop();
  int port() const { return server_->port(); }

 private:
  struct Route {
    std::string method;
    std::unique_ptr<RE2> pattern;
    Endpoint endpoint;
  };
  explicit Server(const ServerSettings& settings) : settings_(settings) {}
  void add(std::string method, std::string_view pattern, Endpoint endpoint);
  void serve(http1::Exchange& exchange);
  // The request's body, whole; the status to answer past a limit or deadline (0: none, the client
  // went away or the server stops).
  std::expected<std::string, int> readBody(http1::Exchange& exchange);
  // The endpoint for the request, with the path's captures in `request.matches`; 404 without.
  void dispatch(Request& request, Response& response) const;
  void send(http1::Exchange& exchange, Response& response) const;

  ServerSettings settings_;
  std::vector<Route> routes_;
  http1::Headers defaultHeaders_;
  std::unique_ptr<http1::Server> server_;
};

// "a=1&b=x+y" as its decoded names and values, in order: a query, or a form's body.
std::vector<std::pair<std::string, std::string>> formFields(std::string_view text);

}  // namespace local::http
