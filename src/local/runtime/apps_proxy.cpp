#include "local/runtime/apps_proxy.h"

#include <httplib.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "local/runtime/processes.h"

namespace local::runtime {
namespace {

// Kept-alive connections per process.
constexpr std::size_t kMaxIdle = 64;

// Hop-by-hop headers, and the harness's own, never pass the proxy.
bool passes(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n != "connection" && n != "keep-alive" && n != "transfer-encoding" && n != "te" &&
         n != "trailer" && n != "upgrade" && n != "proxy-connection" && n != "content-length" &&
         !n.starts_with("x-vmr-") && n != "proxy-authorization";
}

std::unique_ptr<httplib::Client> connection(const Live& l) {
  Instance& inst = *l.instance;
  {
    std::lock_guard lock(inst.idleMu);
    while (!inst.idle.empty()) {
      auto [owner, c] = std::move(inst.idle.back());
      inst.idle.pop_back();
      if (owner == l.process) return std::move(c);
    }
  }
  auto c = std::make_unique<httplib::Client>("127.0.0.1", l.process->port());
  c->set_connection_timeout(std::chrono::seconds(5));
  c->set_read_timeout(std::chrono::milliseconds(inst.spec.timeoutMs));
  c->set_write_timeout(std::chrono::seconds(30));
  c->set_url_encode(false);
  c->set_keep_alive(true);
  return c;
}

}  // namespace

void plainAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void proxy(const httplib::Request& req, httplib::Response& res, const Live& l, OutputLog& output) {
  // Workers are reached over plain HTTP/1.1 exchanges; a request for another protocol is told so
  // rather than answered as if it were an ordinary one.
  if (std::string upgrade = req.get_header_value("Upgrade"); !upgrade.empty())
    return plainAnswer(res, 501, fmt::format("The local runtime does not support protocol upgrades "
                                             "(this request asked for \"{}\").\n",
                                             upgrade));
  int timeoutMs = l.instance->spec.timeoutMs;
  std::unique_ptr<httplib::Client> client = connection(l);
  httplib::Request out;
  out.method = req.method;
  out.path = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers)
    if (passes(name) && name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT")
      out.headers.emplace(name, value);
  out.headers.emplace("x-vmr-harness", l.token);
  // The client library writes Content-Length itself (0 for an empty POST, PUT or PATCH); a
  // second one from here would make the worker's server refuse the request.
  out.body = req.body;
  const auto began = std::chrono::steady_clock::now();
  auto result = client->send(out);
  if (!result) {
    // A read that failed before the time limit was the connection closing: the process ended
    // (out of memory, or it exited) while it answered. Its output says why.
    const auto waited = std::chrono::steady_clock::now() - began;
    if (result.error() == httplib::Error::Read &&
        waited + std::chrono::milliseconds(50) < std::chrono::milliseconds(timeoutMs)) {
      abandon(l);
      return plainAnswer(res, 502, "The worker stopped before it answered; see its output.\n");
    }
    if (result.error() == httplib::Error::Read) {
      abandon(l);
      output.append(l.instance->spec.key(), true,
                    fmt::format("The request ran past the time limit of {} ms; the worker is "
                                "restarted for the next one.",
                                timeoutMs));
      return plainAnswer(res, 504, "The worker did not answer in time.\n");
    }
    return plainAnswer(res, 502, "The worker did not answer.\n");
  }
  {
    // Back to the pool only after a whole exchange; a bounded number per process.
    std::lock_guard lock(l.instance->idleMu);
    if (l.instance->idle.size() < kMaxIdle) l.instance->idle.emplace_back(l.process, std::move(client));
  }
  res.status = result->status;
  for (const auto& [name, value] : result->headers)
    if (passes(name)) res.headers.emplace(name, value);
  res.body = std::move(result->body);
}

}  // namespace local::runtime
