// A WebSocket client that writes and reads frames as bytes, for tests that must send what a well-
// behaved client never sends (unmasked frames, bad UTF-8, oversized lengths, fragments with pings
// between them) or stop reading. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wswire {

enum Op : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One frame as a client sends it: masked unless told otherwise (with a mask that is not zero, so
// that a server that forgets to unmask sees garbage). `size` overrides the length written in the
// head (a head that announces more than follows).
inline std::string frame(int op, std::string_view payload, bool fin = true, bool masked = true, int rsv = 0,
                         std::optional<std::uint64_t> size = std::nullopt) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | op);
  std::uint64_t n = size.value_or(payload.size());
  char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
  return out;
}

inline std::string closeBody(int code, std::string_view reason = "") {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

struct Frame {
  int op = -1;
  bool fin = false;
  bool masked = false;
  std::string payload;
  // The code of a close frame; 0 without one.
  int closeCode() const {
    if (op != kClose || payload.size() < 2) return 0;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:port and sends the opening handshake for `target` with `host`;
  // `status` is what came back (0: nothing), its head in `head`.
  Client(int port, const std::string& host, const std::string& target, const std::string& extra = "",
         int timeoutMs = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (!send("GET " + target + " HTTP/1.1\r\nHost: " + host +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n"))
      return;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return;
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) status = std::stoi(head.substr(9, 3));
  }
  ~Client() { closeNow(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int status = 0;
  std::string head;

  int fd() const { return fd_; }
  // What came after the head, as it is (the body of an answer that is not 101).
  std::string rest(int timeoutMs = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fill(deadline)) {
    }
    return std::exchange(buf_, {});
  }

  bool send(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next whole frame within `timeoutMs`; nullopt when the connection ended or time ran out.
  std::optional<Frame> next(int timeoutMs = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto f = parse()) return f;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection within `ms` (what comes before is dropped).
  bool closedWithin(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (fill(deadline)) buf_.clear();
    return eof_;
  }

  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::optional<Frame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
    Frame f;
    f.fin = (byte(0) & 0x80) != 0;
    f.op = byte(0) & 0x0f;
    f.masked = (byte(1) & 0x80) != 0;
    std::uint64_t n = byte(1) & 0x7f;
    std::size_t at = 2;
    if (n == 126) {
      if (buf_.size() < 4) return std::nullopt;
      n = (std::uint64_t{byte(2)} << 8) | byte(3);
      at = 4;
    } else if (n == 127) {
      if (buf_.size() < 10) return std::nullopt;
      n = 0;
      for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | byte(i);
      at = 10;
    }
    if (f.masked) at += 4;
    if (buf_.size() < at + n) return std::nullopt;
    f.payload = buf_.substr(at, n);
    buf_.erase(0, at + n);
    return f;
  }

  bool fill(Clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace wswire
