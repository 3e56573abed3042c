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
#include "local/http/server.h"
#include "local/store/db.h"
#include "support/json.h"

namespace local::http {

struct Call {
  const Request& req;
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
  Router(Server& server, store::DbPool& pool) : server_(server), pool_(pool) {}

  void get(const std::string& pattern, Handler h);
  // `writes` false runs the handler in a read transaction (a POST that only computes).
  void post(const std::string& pattern, Handler h, bool writes = true);
  void put(const std::string& pattern, Handler h);
  void del(const std::string& pattern, Handler h);

 private:
  void dispatch(const Handler& h, bool writes, const Request& req, Response& res);

  Server& server_;
  store::DbPool& pool_;
};

// Sends `body` as compact JSON with `status`.
void sendJson(Response& res, int status, const support::Json& body);

}  // namespace local::http
