// Request plumbing shared by every endpoint: each request leases one database connection, runs in
// one transaction (IMMEDIATE for anything but GET), and ends in a JSON answer or the error
// envelope. Work that must follow a successful commit (waking the runner) is queued on the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/error.h"
#include "local/store/db.h"
#include "support/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace local::http {

struct Call {
  const httplib::Request& req;
  store::Db& db;
  std::vector<std::function<void()>> afterCommit;

  // The `i`-th capture of the route pattern (1-based), percent-decoded.
  std::string param(std::size_t i) const;
  // A request header; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // A query parameter; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
};

struct Reply {
  int status = 200;
  support::Json body;
};

using Handler = std::function<Expected<Reply>(Call&)>;

class Router {
 public:
  Router(httplib::Server& server, store::DbPool& pool) : server_(server), pool_(pool) {}

  void get(const std::string& pattern, Handler h);
  // `writes` false runs the handler in a read transaction (a POST that only computes).
  void post(const std::string& pattern, Handler h, bool writes = true);
  void put(const std::string& pattern, Handler h);
  void del(const std::string& pattern, Handler h);

 private:
  void dispatch(const Handler& h, bool writes, const httplib::Request& req,
                httplib::Response& res);

  httplib::Server& server_;
  store::DbPool& pool_;
};

// Sends `body` as compact JSON with `status`.
void sendJson(httplib::Response& res, int status, const support::Json& body);

// The access log (one line per request on standard error, unless `requestLog` is false) and JSON
// bodies for the transport's own errors (unknown paths, oversized bodies).
void installServerHooks(httplib::Server& server, bool requestLog = true);

// The path as it may appear in the log: bytes outside printable ASCII are percent-escaped and the
// query is reduced to the names of the parameters the service knows.
std::string loggablePath(const httplib::Request& req);

}  // namespace local::http
