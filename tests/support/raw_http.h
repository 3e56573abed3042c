// HTTP/1.1 as bytes on a socket to 127.0.0.1, for tests that must control exactly what is sent
// (no body and no length, chunks, Expect, Upgrade) and see exactly what comes back: each header
// line as sent, how the body was framed, whether it ended properly and when its first byte came.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rawhttp {

struct Answer {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  bool chunked = false;
  bool complete = false;  // the body ended as its framing says (not cut by a closed connection)
  bool closed = false;    // the server closed the connection after this answer
  double headMs = -1, firstByteMs = -1, endMs = -1;  // since the request's last byte was sent

  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == name) out.push_back(v);
    return out;
  }
  std::optional<std::string> header(const std::string& name) const {
    auto found = all(name);
    if (found.empty()) return std::nullopt;
    return found.front();
  }
};

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int yes = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    sent_ = Clock::now();
    return true;
  }

  // Reads one answer (1xx answers are skipped unless `informational`). `bodyless` for HEAD.
  Answer read(bool bodyless = false, int timeoutMs = 30000, bool informational = false) {
    Answer a;
    deadline_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return a;
      a = Answer{};
      a.headMs = since();
      std::string head = buf_.substr(0, end);
      buf_.erase(0, end + 4);
      if (!parseHead(head, a)) return a;
      if (a.status >= 200 || informational) break;
    }
    bool keep = true;
    for (const auto& v : a.all("connection"))
      if (lower(v).find("close") != std::string::npos) keep = false;
    if (bodyless || a.status == 204 || a.status == 304 || a.status < 200) {
      a.complete = true;
    } else if (auto te = a.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      a.chunked = true;
      a.complete = readChunked(a);
    } else if (auto length = a.header("content-length")) {
      std::size_t n = std::stoull(*length);
      while (buf_.size() < n && fill()) noteFirst(a);
      noteFirst(a);
      a.complete = buf_.size() >= n;
      a.body = buf_.substr(0, std::min(n, buf_.size()));
      buf_.erase(0, a.body.size());
    } else {
      while (fill()) noteFirst(a);
      a.body = std::move(buf_);
      buf_.clear();
      a.complete = eof_;
      keep = false;
    }
    a.endMs = since();
    a.closed = !keep || (eof_ && buf_.empty());
    return a;
  }

  // True when the server closed the connection (nothing more comes within `ms`).
  bool closedWithin(int ms) {
    deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    while (fill()) {
    }
    return eof_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  double since() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - sent_).count();
  }

  void noteFirst(Answer& a) const {
    if (a.firstByteMs < 0 && !buf_.empty()) a.firstByteMs = since();
  }

  // Appends what arrives before the deadline; false at the end of the stream or the deadline.
  bool fill() {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static bool parseHead(const std::string& head, Answer& a) {
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return false;
    a.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        a.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      pos = next + 2;
    }
    return true;
  }

  bool readChunked(Answer& a) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      std::size_t size = std::stoull(buf_.substr(0, eol), nullptr, 16);
      if (size == 0) {
        // Trailer lines, then the empty line.
        for (;;) {
          while ((eol = buf_.find("\r\n")) == std::string::npos)
            if (!fill()) return false;
          bool last = eol == 0;
          buf_.erase(0, eol + 2);
          if (last) return true;
        }
      }
      while (buf_.size() < eol + 2 + size + 2)
        if (!fill()) return false;
      if (a.firstByteMs < 0) a.firstByteMs = since();
      a.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  Clock::time_point sent_ = Clock::now();
  Clock::time_point deadline_;
};

// One request on a fresh connection.
inline Answer exchange(int port, const std::string& request, bool bodyless = false,
                             int timeoutMs = 30000) {
  Connection c(port);
  if (!c.open() || !c.send(request)) return {};
  return c.read(bodyless, timeoutMs);
}

}  // namespace rawhttp
