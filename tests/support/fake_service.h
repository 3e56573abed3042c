// A scriptable stand-in for the deployment service on 127.0.0.1, for end-to-end tests of the
// real binary: it records every request and answers from handlers the test registers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query exactly as sent
  std::string body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; waiting for the accept loop keeps stop() from racing it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Answers `method` requests whose decoded path matches `pathPattern` (a whole-path regex).
  // Later registrations win over earlier ones.
  void on(const std::string& method, const std::string& pathPattern, Handler h) {
    std::lock_guard lock(mu_);
    routes_.insert(routes_.begin(), Route{method, std::regex(pathPattern), std::move(h)});
  }
  void reply(const std::string& method, const std::string& pathPattern, int status,
             const std::string& body) {
    on(method, pathPattern, [status, body](const RecordedRequest&) { return Reply{status, body, {}}; });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return log_.size();
  }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, req.target, req.body, {}};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    Handler h;
    {
      std::lock_guard lock(mu_);
      log_.push_back(r);
      for (const auto& route : routes_)
        if (route.method == req.method && std::regex_match(req.path, route.pattern)) {
          h = route.handler;
          break;
        }
    }
    Reply rep = h ? h(r) : Reply{404, R"({"code":"not_found","message":"No such endpoint."})", {}};
    res.status = rep.status;
    for (const auto& [k, v] : rep.headers) res.set_header(k, v);
    res.set_content(rep.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> log_;
};

}  // namespace testutil
