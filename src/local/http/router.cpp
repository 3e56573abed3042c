/*
 * Connects endpoint handlers to the HTTP server. Each registered route leads to dispatch, which
 * borrows a database connection, opens a transaction, runs the handler and sends its reply or
 * error as JSON. Handlers therefore neither commit nor write the response themselves. The server
 * hooks add the rest: a start time per request, an envelope for errors that have no body, and the
 * optional request log.
 */
#include "local/http/router.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "local/http/access_log.h"
#include "local/http/errors.h"
#include "local/store/results.h"

namespace local::http {
namespace {

// Set when a request reaches routing; a request the transport refused earlier has none.
thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Keeps a log field on one line and free of spaces: a blank becomes %20 and a newline %0A. '%'
// itself becomes %25, so the result stays unambiguous. The unsigned type keeps bytes from 0x80 up
// positive for the comparison and the hex format.
void escapeInto(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '%')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
}


}  // namespace

std::string Call::param(std::size_t i) const {
  // Group 0 is the whole matched path, so the first captured segment is param(1). An index past
  // the last group gives an empty string.
  if (i >= req.matches.size()) return {};
  return req.matches[i].str();
}

std::optional<std::string> Call::header(std::string_view name) const {
  // Copied because a string_view need not end in a NUL, which c_str() guarantees.
  std::string key(name);
  if (!req.has_header(key.c_str())) return std::nullopt;
  return req.get_header_value(key.c_str());
}

std::optional<std::string> Call::query(std::string_view name) const {
  std::string key(name);
  if (!req.has_param(key.c_str())) return std::nullopt;
  return req.get_param_value(key.c_str());
}

void sendJson(httplib::Response& res, int status, const support::Json& body) {
  res.status = status;
  auto text = support::encode(body);
  res.set_content(text ? *text : std::string("{}"), "application/json");
}

void Router::get(const std::string& pattern, Handler h) {
  // The closure keeps `this`, so the Router must outlive the server's use of its routes.
  server_.Get(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    dispatch(h, false, req, res);
  });
}

// `writes` picks the transaction mode, so a handler that changes data must be registered with it
// true. GET always runs in a read transaction, PUT and DELETE in a write one.
void Router::post(const std::string& pattern, Handler h, bool writes) {
  server_.Post(pattern, [this, h = std::move(h), writes](const httplib::Request& req,
                                                         httplib::Response& res) {
    dispatch(h, writes, req, res);
  });
}

void Router::put(const std::string& pattern, Handler h) {
  server_.Put(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    dispatch(h, true, req, res);
  });
}

void Router::del(const std::string& pattern, Handler h) {
  server_.Delete(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    dispatch(h, true, req, res);
  });
}

void Router::dispatch(const Handler& h, bool writes, const httplib::Request& req,
                      httplib::Response& res) {
  auto fail = [&res](const ServiceError& e) { sendJson(res, e.status, errorBody(e)); };
  try {
    // The lease is declared before the transaction and so destroyed after it: the connection goes
    // back only once the transaction has ended.
    auto lease = pool_.acquire();
    if (!lease) return fail(store::failure(lease.error()));
    store::Db& db = **lease;
    auto tx = store::Transaction::begin(db, writes ? store::Transaction::Mode::Write : store::Transaction::Mode::Read);
    if (!tx) return fail(store::failure(tx.error()));
    Call call{req, db, {}};
    auto reply = h(call);
    if (!reply) return fail(reply.error());  // the transaction rolls back
    if (auto c = tx->commit(); !c) return fail(store::failure(c.error()));
    // Hooks run only after a successful commit, so they can rely on the handler's changes being
    // stored. They finish before the reply is sent, and a slow hook delays the answer.
    for (auto& hook : call.afterCommit) hook();
    sendJson(res, reply->status, reply->body);
  } catch (const std::exception& e) {
    // The exception's text goes to standard error only; the caller gets the general 500.
    std::fprintf(stderr, "internal error: %s\n", e.what());
    fail(internalError());
  }
}

std::string loggablePath(const httplib::Request& req) {
  // Only the query names the service reads are shown; anything else (and every value) could be
  // data a caller did not mean to have logged. The parsed parameters are not used because a
  // form-encoded body lands there too.
  static const std::set<std::string, std::less<>> known = {"after", "after_seq", "environment",
                                                           "limit"};
  std::string out;
  escapeInto(out, req.path);
  std::string_view target = req.target;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::set<std::string> names;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::string_view name = piece.substr(0, piece.find('='));
    // Unknown names all become "_", and the set merges repeats and sorts. "?limit=5&foo=1&bar=2"
    // is logged as "?_&limit".
    if (!name.empty()) names.insert(known.contains(name) ? std::string(name) : std::string("_"));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  char sep = '?';
  for (const auto& k : names) {
    out += sep;
    out += k;
    sep = '&';
  }
  return out;
}

void installServerHooks(httplib::Server& server, bool requestLog) {
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    // Unhandled lets the server go on to normal routing.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Errors sent by dispatch already have a body and must be kept; only the server's own refusals
    // are filled in.
    if (res.body.empty()) sendJson(res, res.status, errorBody(transportError(res.status)));
  });
  if (!requestLog) return;
  // Logged just before the answer is written, so the line is out by the time a client has it.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string duration = "-";
    if (requestStart) {
      auto elapsed = std::chrono::steady_clock::now() - *requestStart;
      duration = fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(elapsed).count());
      // Cleared because threads serve many requests: one refused before routing would otherwise be
      // timed from an earlier request instead of showing "-".
      requestStart.reset();
    }
    std::string method;
    escapeInto(method, req.method);
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string line = accessLogLine(now, method, loggablePath(req), res.status, duration, res.body);
    // Taken only for the write, after the line is complete, so that lines from different threads
    // do not mix.
    std::lock_guard lock(logMutex());
    std::fputs(line.c_str(), stderr);
  });
}

}  // namespace local::http
