/*
 * Wraps each handler in a closure that the HTTP server calls, and runs the handler between the
 * begin and the commit of a transaction. Failures from the pool, the transaction or the handler
 * all leave by the same error envelope. The closures hold the router's address, so it must stay
 * alive and in place while the server may call them.
 */
#include "local/http/router.h"

#include <cstdio>
#include <exception>

#include "local/http/errors.h"
#include "local/store/results.h"

namespace local::http {

std::string Call::param(std::size_t i) const {
  // Index 0 is the whole path; an index past the captures gives an empty string.
  if (i >= req.matches.size()) return {};
  return req.matches[i];
}

std::optional<std::string> Call::header(std::string_view name) const { return req.header(name); }

std::optional<std::string> Call::query(std::string_view name) const { return req.param(name); }

void sendJson(Response& res, int status, const support::Json& body) {
  res.status = status;
  auto text = support::encode(body);
  // A body that cannot be encoded goes out as {} with the status unchanged.
  res.setContent(text ? *text : std::string("{}"), "application/json");
}

void Router::get(const std::string& pattern, Handler h) {
  server_.get(pattern, [this, h = std::move(h)](const Request& req, Response& res) {
    dispatch(h, false, req, res);
  });
}

void Router::post(const std::string& pattern, Handler h, bool writes) {
  server_.post(pattern, [this, h = std::move(h), writes](const Request& req, Response& res) {
    dispatch(h, writes, req, res);
  });
}

void Router::put(const std::string& pattern, Handler h) {
  server_.put(pattern, [this, h = std::move(h)](const Request& req, Response& res) {
    dispatch(h, true, req, res);
  });
}

void Router::del(const std::string& pattern, Handler h) {
  server_.del(pattern, [this, h = std::move(h)](const Request& req, Response& res) {
    dispatch(h, true, req, res);
  });
}

void Router::dispatch(const Handler& h, bool writes, const Request& req, Response& res) {
  auto fail = [&res](const ServiceError& e) { sendJson(res, e.status, errorBody(e)); };
  try {
    // Declared before the transaction, so destroyed after it: a rollback still has its leased
    // connection.
    auto lease = pool_.acquire();
    if (!lease) return fail(store::failure(lease.error()));
    store::Db& db = **lease;
    auto tx = store::Transaction::begin(db, writes ? store::Transaction::Mode::Write : store::Transaction::Mode::Read);
    if (!tx) return fail(store::failure(tx.error()));
    Call call{req, db, {}};
    auto reply = h(call);
    if (!reply) return fail(reply.error());  // the transaction rolls back
    if (auto c = tx->commit(); !c) return fail(store::failure(c.error()));
    // Hooks run only once the commit has succeeded, and before the client has its answer.
    for (auto& hook : call.afterCommit) hook();
    sendJson(res, reply->status, reply->body);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal error: %s\n", e.what());
    fail(internalError());
  }
}

}  // namespace local::http
