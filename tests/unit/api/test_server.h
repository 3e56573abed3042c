// Real servers on 127.0.0.1 for the client's tests: an HTTP server whose answers each test
// scripts, and a raw TCP listener that drops connections (or answers with fixed bytes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace apitest {

// Proxies from the environment would route 127.0.0.1 elsewhere.
inline void clearProxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"})
    ::unsetenv(v);
}

struct Seen {
  std::string method;
  std::string target;  // the request target exactly as sent
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;
  std::chrono::steady_clock::time_point at;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int index)>;

  TestServer() {
    clearProxies();
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port,
                         std::chrono::steady_clock::now()});
        index = static_cast<int>(seen_.size()) - 1;
        h = handler_;
      }
      if (h) h(req, res, index);
      else res.set_content("{}", "application/json");
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(30);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    release();
    server_.stop();
    thread_.join();
  }

  // Answers request number `index` (counted from 0) of this server.
  void handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const { return requests().size(); }

  // Distinct client ports seen: each TCP connection has its own.
  std::size_t connections() const {
    std::set<int> ports;
    for (const auto& s : requests()) ports.insert(s.remotePort);
    return ports.size();
  }

  // Handlers that stall call this; it returns when the test ends or the time is up.
  bool waitReleased(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  Handler handler_;
};

// Accepts connections; drops the first `dropFirst` without a word, then reads each request and
// writes `reply` (when not empty) and closes.
class RawServer {
 public:
  explicit RawServer(int dropFirst, std::string reply = {})
      : dropFirst_(dropFirst), reply_(std::move(reply)) {
    clearProxies();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // The count once it reaches `n` or two seconds have passed: a connection the client made just
  // before it gave up may still wait in the listen queue when the client returns.
  int acceptedAtLeast(int n) const {
    for (int i = 0; i < 200 && accepted_.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_.load();
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      int n = ++accepted_;
      if (n > dropFirst_ && !reply_.empty()) {
        readRequest(c);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  static void readRequest(int c) {
    std::string got;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (true) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        need = end + 4;
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) need += std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
      if (need != std::string::npos && got.size() >= need) return;
      auto r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      got.append(buf, static_cast<std::size_t>(r));
    }
  }

  int dropFirst_;
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

}  // namespace apitest
