// One TCP connection carrying HTTP/1.1 messages, either side: a non-blocking socket with a read
// buffer, where every wait has a deadline and also ends when the shared stop signal is raised. A
// server's connection may speak TLS (secure()); everything read and written then goes through
// its session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/http1/message.h"
#include "local/http1/tls.h"
#include "support/file.h"

namespace local::http1 {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline after(std::chrono::milliseconds wait) { return Clock::now() + wait; }
// A wait until `deadline` as poll's and epoll's timeout: -1 for none, rounded up, so that a wait
// never ends just before its deadline and spins.
int millisecondsUntil(Deadline deadline);

// Raised once when the service stops: every wait of every connection that shares it ends then,
// streams that would otherwise go on for as long as a worker writes included.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void raise() const;
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  int fd() const { return fd_.get(); }

 private:
  support::UniqueFd fd_;
  mutable std::atomic<bool> raised_{false};
};

enum class IoError {
  timedOut,   // the deadline passed
  closed,     // the peer closed the connection, or it broke
  stopped,    // the stop signal was raised
  malformed,  // the bytes are not HTTP/1.1
  tooLarge,   // a head or chunk line past its limit
  abandoned,  // the watched connection (the client of a proxied exchange) went away
};

// Where one body stands while it is read.
class BodyReader {
 public:
  explicit BodyReader(Framing framing = {});
  bool done() const { return phase_ == Phase::done; }
  std::uint64_t bytesRead() const { return read_; }

 private:
  friend class Connection;
  enum class Phase { chunkSize, data, dataEnd, trailer, untilClose, done };
  Phase phase_;
  std::uint64_t left_ = 0;  // of the whole body (length) or of the chunk (chunked)
  std::uint64_t read_ = 0;
  bool chunked_ = false;
};

class Connection {
 public:
  Connection(support::UniqueFd socket, const StopSignal& stop);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to 127.0.0.1:port.
  static std::expected<Connection, IoError> connectLoopback(int port, const StopSignal& stop);
  Connection(Connection&&) = default;

  int fd() const { return fd_.get(); }
  const StopSignal& stopSignal() const { return *stop_; }

  // The connection speaks TLS from now on, once handshake() says done.
  void secure(std::unique_ptr<TlsSession> session) { tls_ = std::move(session); }
  bool handshaking() const { return tls_ && !tls_->established(); }
  TlsSession::Step handshake() { return tls_->handshake(); }

  // A head, up to and without its empty line, at most `limit` bytes long. `firstByte` bounds the
  // wait for its first byte (an idle kept-alive connection), `whole` the wait for all of it.
  std::expected<std::string, IoError> readHead(std::size_t limit, Deadline firstByte, Deadline whole);
  // The next piece of the body `body` describes; empty once the body has ended. The piece stays
  // valid until the next read.
  std::expected<std::string_view, IoError> readBody(BodyReader& body, Deadline deadline);

  // Sends all of `pieces` in order (in one call when the socket takes them).
  bool write(std::initializer_list<std::string_view> pieces, Deadline deadline);

  // Waits also end when the peer of `fd` closes it: a proxy's upstream connection watches its
  // client, so that a caller who leaves ends a stream that writes nothing for a long time. A
  // client that shuts down only its sending side counts as gone. -1 watches nothing.
  void watch(int fd) { watched_ = fd; }

  // Ends the connection after an answer the client may still be sending a request body to: our
  // side is shut first and what still comes is read and dropped until the client closes or
  // `deadline` passes, so that closing does not reset the connection before the client has read
  // the answer.
  void closeGently(Deadline deadline);

  // Whether what came is already not the start of a request line: a method is a token, so a byte
  // outside one before its space (a TLS hello sent to a plain port, say) is refused at once rather
  // than after a wait for a head that never ends.
  bool cannotBeginRequest() const;
  // Reads and drops what the socket holds now, without waiting, so that closing it ends the
  // connection as a close rather than a reset.
  void dropUnread();

  // Whether bytes were read past the last message (a client that sent its next request early).
  bool hasBuffered() const { return pos_ < buf_.size(); }

  // Without waiting, for an event loop that waits for many connections at once:
  // What the socket holds, at most kReadSize bytes: how many came (0: none were there). Fewer than
  // kReadSize means the socket is empty now (with TLS, nothing decrypted is left behind either).
  static constexpr std::size_t kReadSize = 64 * 1024;
  std::expected<std::size_t, IoError> receiveNow();
  // Where the head in the buffer ends, when it is all there: its length without the empty line
  // that ends it, and with it. Blank lines before it are dropped.
  struct HeadExtent {
    std::size_t length = 0;
    std::size_t whole = 0;
  };
  std::expected<std::optional<HeadExtent>, IoError> headInBuffer(std::size_t limit);
  // What was read and not yet taken; consume(n) takes its first n bytes.
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n) { pos_ += n; }
  // One write of what the socket takes now (through TLS when secured): the number of bytes sent.
  std::expected<std::size_t, IoError> sendNow(std::string_view bytes);
  // Which event loop this connection's socket is registered with, and under which watch.
  struct LoopMark {
    const void* loop = nullptr;
    std::uint32_t generation = 0;
  };
  LoopMark loopMark;
  // For an idle kept-alive connection: the peer closed it, or sent what nobody asked for.
  bool idleButNotQuiet() const;

 private:
  // Reads more into the buffer; an error when nothing came.
  std::expected<void, IoError> fill(Deadline deadline);
  std::expected<void, IoError> wait(short events, Deadline deadline) const;
  // One line of a chunked body (size or trailer), without its end.
  std::expected<std::string_view, IoError> line(Deadline deadline);
  std::string_view take(std::size_t n);
  // One recv (through TLS when secured): the bytes that came, 0 when none were there.
  std::expected<std::size_t, IoError> receiveSome(char* into, std::size_t size);

  support::UniqueFd fd_;
  const StopSignal* stop_;
  std::string buf_;
  std::size_t pos_ = 0;  // bytes of buf_ already handed out
  int watched_ = -1;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace local::http1
