// A TCP proxy of the tests' own on 127.0.0.1 that stands between vmr and a server and does to
// each new connection what its script says: pass the bytes through, reset or close the connection
// before or after the server has acted on the request, cut the answer in the middle of its body,
// answer 503 or 429 itself, greet the client as another program would, or stall before passing
// through. One connection takes one step of
// the script; when the script is empty, connections pass. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class Fault {
  pass,                // bytes both ways, untouched (TLS too)
  stallThenPass,       // nothing for 1.5 s, then pass
  resetBeforeService,  // the request is read, the server never sees it, the client gets a reset
  resetAfterService,   // the server answers, the client gets a reset instead
  closeAfterService,   // the server answers, the client's connection is closed without a byte
  cutBody,             // the server's answer is sent up to half of its body, then closed
  answer503,           // "503" with Retry-After: 0, the server never sees the request
  answer429,           // "429" with Retry-After: 0, likewise
  notHttp,             // an SSH server's greeting in place of an answer; the server never sees it
};

inline const char* faultName(Fault f) {
  switch (f) {
    case Fault::pass: return "pass";
    case Fault::stallThenPass: return "stall";
    case Fault::resetBeforeService: return "reset-before";
    case Fault::resetAfterService: return "reset-after";
    case Fault::closeAfterService: return "close-after";
    case Fault::cutBody: return "cut-body";
    case Fault::answer503: return "503";
    case Fault::answer429: return "429";
    case Fault::notHttp: return "not-http";
  }
  return "?";
}

class FaultProxy {
 public:
  explicit FaultProxy(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FaultProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }

  void script(std::deque<Fault> steps) {
    std::lock_guard lock(mutex_);
    script_ = std::move(steps);
  }
  // The steps taken so far, one per connection, in the order the connections came.
  std::vector<Fault> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::size_t connections() const { return taken().size(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLimit{20};

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Fault f = Fault::pass;
      {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
          f = script_.front();
          script_.pop_front();
        }
        taken_.push_back(f);
      }
      workers_.emplace_back([this, client, f] {
        serve(client, f);
      });
    }
  }

  int connectUpstream() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  static bool sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One whole HTTP message (head and a Content-Length body); empty when it did not come whole.
  std::string readMessage(int fd) const {
    std::string buf;
    auto deadline = Clock::now() + kLimit;
    std::size_t want = std::string::npos;
    while (!stop_ && Clock::now() < deadline) {
      if (want == std::string::npos) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          std::string head = buf.substr(0, end);
          for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
          want = end + 4 + length;
        }
      }
      if (want != std::string::npos && buf.size() >= want) return buf;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[16384];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  }

  void pipe(int client) const {
    int server = connectUpstream();
    if (server < 0) {
      ::close(client);
      return;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    bool open = true;
    while (open && !stop_ && Clock::now() < deadline) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[16384];
        auto n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string(chunk, static_cast<std::size_t>(n))))
          open = false;
      }
    }
    ::close(server);
    ::close(client);
  }

  void serve(int client, Fault f) const {
    if (f == Fault::pass) return pipe(client);
    if (f == Fault::stallThenPass) {
      auto until = Clock::now() + std::chrono::milliseconds(1500);
      while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return pipe(client);
    }
    if (f == Fault::notHttp) {
      // An SSH server greets first; whatever the client sends, it never answers in HTTP.
      sendAll(client, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
      readMessage(client);
      ::close(client);
      return;
    }
    std::string request = readMessage(client);
    if (request.empty()) return reset(client);
    if (f == Fault::resetBeforeService) return reset(client);
    if (f == Fault::answer503 || f == Fault::answer429) {
      std::string body = f == Fault::answer503 ? R"({"code":"unavailable","message":"Try again."})"
                                                : R"({"code":"rate_limited","message":"Slow down."})";
      sendAll(client, std::string(f == Fault::answer503 ? "HTTP/1.1 503 Service Unavailable\r\n"
                                                          : "HTTP/1.1 429 Too Many Requests\r\n") +
                          "Retry-After: 0\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      ::close(client);
      return;
    }
    int server = connectUpstream();
    std::string answer;
    if (server >= 0 && sendAll(server, request)) answer = readMessage(server);
    if (server >= 0) ::close(server);
    if (answer.empty() || f == Fault::resetAfterService) return reset(client);
    if (f == Fault::cutBody) {
      auto head = answer.find("\r\n\r\n") + 4;
      sendAll(client, answer.substr(0, head + (answer.size() - head) / 2));
    }
    ::close(client);  // closeAfterService: a clean close, no byte of the answer
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<Fault> script_;
  std::vector<Fault> taken_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace e2e
