/*
 * Moves HTTP/1.1 bytes between a non-blocking socket and a buffer, and cuts heads, chunk lines and
 * body pieces out of that buffer. The waiting reads loop over fill(), which tries the socket first
 * and polls only when nothing came; an event loop calls the non-waiting steps itself. Bytes before
 * pos_ are spent but stay in the buffer until the next receive, so views handed out point into it
 * and are valid only until then. A head must be taken before its body, since both advance the same
 * position.
 */
#include "local/http1/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace local::http1 {
namespace {

constexpr std::size_t kMaxChunkLine = 4096;

}  // namespace

int millisecondsUntil(Deadline deadline) {
  // poll and epoll take -1 as no timeout. Otherwise 2.7 ms left truncates to 2 and becomes 3; the
  // cap of 2^30 keeps the value within an int.
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounded up, so that a wait never ends just before its deadline and spins.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() const {
  raised_ = true;
  std::uint64_t one = 1;
  // Never read back: the descriptor stays readable, so every later wait ends at once too.
  (void)!::write(fd_.get(), &one, sizeof one);
}

BodyReader::BodyReader(Framing framing) {
  switch (framing.kind) {
    case Framing::Kind::none: phase_ = Phase::done; break;
    case Framing::Kind::length:
      // An empty body is done at once; in the data phase it would wait for a byte that is not
      // owed.
      phase_ = framing.length ? Phase::data : Phase::done;
      left_ = framing.length;
      break;
    case Framing::Kind::chunked:
      phase_ = Phase::chunkSize;
      chunked_ = true;
      break;
    case Framing::Kind::untilClose: phase_ = Phase::untilClose; break;
  }
}

Connection::Connection(support::UniqueFd socket, const StopSignal& stop)
    : fd_(std::move(socket)), stop_(&stop) {
  // receiveSome() and sendNow() tell an empty or full socket by EAGAIN, which needs a non-blocking
  // one; otherwise a call could block past its deadline.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  // Heads and small answers go out as they are written, not after delayed acknowledgements.
  int yes = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

std::expected<Connection, IoError> Connection::connectLoopback(int port, const StopSignal& stop) {
  support::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(IoError::closed);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Blocking: a connection to a port on this machine is taken or refused at once.
  int rc;
  do rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::closed);
  return Connection(std::move(s), stop);
}

std::expected<void, IoError> Connection::wait(short events, Deadline deadline) const {
  for (;;) {
    pollfd p[3] = {{fd_.get(), events, 0}, {stop_->fd(), POLLIN, 0}, {watched_, POLLRDHUP, 0}};
    int n = ::poll(p, watched_ >= 0 ? 3 : 2, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::closed);
    // The order decides when several things happen at once: the stop signal wins over data, and
    // data over the watched client having left. Error and hang-up events on the socket count as
    // ready, so the recv or send that follows reports them.
    if (p[1].revents) return std::unexpected(IoError::stopped);
    if (n == 0) return std::unexpected(IoError::timedOut);
    if (p[0].revents) return {};
    return std::unexpected(IoError::abandoned);
  }
}

std::expected<std::size_t, IoError> Connection::receiveSome(char* into, std::size_t size) {
  if (tls_) {
    auto n = tls_->read(into, size);
    if (!n) return std::unexpected(IoError::closed);
    return *n;
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), into, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // 0 means nothing there yet; recv's own 0, the peer's end of stream, falls through to closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return std::unexpected(IoError::closed);
  }
}

std::expected<std::size_t, IoError> Connection::receiveNow() {
  // Spent bytes are erased only when all are spent or more than 64 KiB of them lie in front, so
  // small takes do not move the rest each time. With pos_ at 70000 of 70010 bytes, the last 10
  // move to the front.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > kReadSize)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  std::size_t got = 0;
  bool ended = false;
  // Room for the read without writing zeros over it first: the buffer grows by what came.
  buf_.resize_and_overwrite(old + kReadSize, [&](char* p, std::size_t) {
    // A TLS session gives one record a read, and a record may hold what no socket wait tells of
    // any more: it is read until the socket is empty or the room is full.
    while (got < kReadSize) {
      auto n = receiveSome(p + old + got, kReadSize - got);
      if (!n) {
        ended = true;
        break;
      }
      got += *n;
      if (*n == 0 || !tls_) break;
    }
    return old + got;
  });
  if (got == 0 && ended) return std::unexpected(IoError::closed);
  return got;
}

std::expected<void, IoError> Connection::fill(Deadline deadline) {
  for (;;) {
    // Reading comes before waiting, as the TLS session may hold bytes that poll does not see. It
    // loops because a readable socket may yield no plain bytes yet, as with part of a record.
    auto received = receiveNow();
    if (!received) return std::unexpected(received.error());
    if (*received > 0) return {};
    if (auto waited = wait(POLLIN, deadline); !waited) return waited;
  }
}

std::string_view Connection::take(std::size_t n) {
  std::string_view out(buf_.data() + pos_, n);
  pos_ += n;
  return out;
}

// In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the LF at 15 is followed by H, the one at 24 by CRLF:
// length is 24, which keeps the last line's CR, and whole is 27. Each call searches again from
// pos_, so a head may arrive in any number of parts.
std::expected<std::optional<Connection::HeadExtent>, IoError> Connection::headInBuffer(std::size_t limit) {
  // Empty lines before a request are skipped (RFC 9112 section 2.2).
  while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
  // The head ends at its first empty line: a line end followed by LF or CRLF.
  for (std::size_t i = buf_.find('\n', pos_); i != std::string::npos; i = buf_.find('\n', i + 1)) {
    std::size_t after = i + 1;
    if (after < buf_.size() && buf_[after] == '\r') ++after;
    // What follows the line end has not arrived, so the head cannot be judged complete yet.
    if (after >= buf_.size()) break;
    if (buf_[after] != '\n') continue;
    if (i - pos_ > limit) return std::unexpected(IoError::tooLarge);
    return HeadExtent{i - pos_, after + 1 - pos_};
  }
  if (buf_.size() - pos_ > limit) return std::unexpected(IoError::tooLarge);
  return std::nullopt;
}

std::expected<std::string, IoError> Connection::readHead(std::size_t limit, Deadline firstByte,
                                                         Deadline whole) {
  for (;;) {
    auto extent = headInBuffer(limit);
    if (!extent) return std::unexpected(extent.error());
    if (*extent) {
      std::string head = buf_.substr(pos_, (*extent)->length);
      pos_ += (*extent)->whole;
      return head;
    }
    bool started = pos_ < buf_.size();
    Deadline until = started ? whole : std::min(firstByte, whole);
    // With nothing of the head here yet (an idle connection, an answer just asked for), it is
    // waited for before the first read, which would only find the socket empty.
    if (!started)
      if (auto waited = wait(POLLIN, until); !waited) return std::unexpected(waited.error());
    if (auto filled = fill(until); !filled) return std::unexpected(filled.error());
  }
}

std::expected<std::string_view, IoError> Connection::line(Deadline deadline) {
  for (;;) {
    std::size_t end = buf_.find('\n', pos_);
    if (end != std::string::npos) {
      std::string_view l(buf_.data() + pos_, end - pos_);
      pos_ = end + 1;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return l;
    }
    if (buf_.size() - pos_ > kMaxChunkLine) return std::unexpected(IoError::tooLarge);
    if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
  }
}

std::expected<std::string_view, IoError> Connection::readBody(BodyReader& body, Deadline deadline) {
  using Phase = BodyReader::Phase;
  for (;;) {
    // The phase lives in the BodyReader, so a body can be read over many calls.
    // "5\r\nhello\r\n0\r\n\r\n" goes chunkSize, data ("hello"), dataEnd, chunkSize, trailer, done.
    // As an empty piece means the end, the data phases first make sure at least one byte is there.
    switch (body.phase_) {
      case Phase::done: return std::string_view();
      case Phase::untilClose: {
        if (pos_ == buf_.size()) {
          if (auto filled = fill(deadline); !filled) {
            if (filled.error() != IoError::closed) return std::unexpected(filled.error());
            body.phase_ = Phase::done;
            return std::string_view();
          }
        }
        auto piece = take(buf_.size() - pos_);
        body.read_ += piece.size();
        return piece;
      }
      case Phase::data: {
        if (pos_ == buf_.size())
          if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
        // Takes no more than is owed, so bytes of the next message stay buffered; a chunk may come
        // out in several pieces.
        auto piece = take(static_cast<std::size_t>(std::min<std::uint64_t>(body.left_, buf_.size() - pos_)));
        body.left_ -= piece.size();
        body.read_ += piece.size();
        if (body.left_ == 0) body.phase_ = body.chunked_ ? Phase::dataEnd : Phase::done;
        return piece;
      }
      case Phase::chunkSize: {
        auto l = line(deadline);
        if (!l) return std::unexpected(l.error());
        std::string_view text = *l;
        if (std::size_t semi = text.find(';'); semi != std::string_view::npos) text = text.substr(0, semi);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
        // The whole text must be hexadecimal: "1A" is 26, while "0x5", an empty size or one past
        // 64 bits is malformed.
        if (text.empty() || ec != std::errc() || p != text.data() + text.size())
          return std::unexpected(IoError::malformed);
        body.left_ = size;
        body.phase_ = size == 0 ? Phase::trailer : Phase::data;
        break;
      }
      case Phase::dataEnd: {
        auto l = line(deadline);
        if (!l) return std::unexpected(l.error());
        if (!l->empty()) return std::unexpected(IoError::malformed);
        body.phase_ = Phase::chunkSize;
        break;
      }
      case Phase::trailer: {
        // Trailer fields are read and dropped: nothing on either side asks for them.
        auto l = line(deadline);
        if (!l) return std::unexpected(l.error());
        if (l->empty()) body.phase_ = Phase::done;
        break;
      }
    }
  }
}

std::expected<std::size_t, IoError> Connection::sendNow(std::string_view bytes) {
  if (tls_) {
    auto n = tls_->write(bytes.data(), bytes.size());
    if (!n) return std::unexpected(IoError::closed);
    return *n;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(IoError::closed);
  }
}

bool Connection::write(std::initializer_list<std::string_view> pieces, Deadline deadline) {
  if (tls_) {
    // Through the session a piece at a time: each write is a record anyway.
    for (std::string_view p : pieces) {
      while (!p.empty()) {
        auto n = sendNow(p);
        if (!n) return false;
        if (*n == 0 && !wait(POLLOUT, deadline)) return false;
        p.remove_prefix(*n);
      }
    }
    return true;
  }
  constexpr std::size_t kMaxPieces = 4;
  iovec v[kMaxPieces];
  std::size_t count = 0;
  // Empty pieces are left out, since a send of nothing returns 0 and would count as a failure
  // below. A caller may pass at most four non-empty ones.
  for (std::string_view p : pieces)
    if (!p.empty() && count < kMaxPieces) v[count++] = {const_cast<char*>(p.data()), p.size()};
  std::size_t first = 0;
  while (first < count) {
    msghdr m{};
    m.msg_iov = v + first;
    m.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    // After a partial send the entries are moved on: of 100 and 50 bytes with 120 sent, the first
    // is finished and the second has 30 left.
    for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
      std::size_t step = std::min(sent, v[first].iov_len);
      v[first].iov_base = static_cast<char*>(v[first].iov_base) + step;
      v[first].iov_len -= step;
      sent -= step;
      if (v[first].iov_len == 0) ++first;
    }
  }
  return true;
}

void Connection::closeGently(Deadline deadline) {
  if (!fd_.valid()) return;
  if (tls_) tls_->shutdown();
  ::shutdown(fd_.get(), SHUT_WR);
  char sink[kReadSize];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    // Ends on the client's close, a broken socket, or a wait that failed; an empty socket that
    // becomes readable in time goes round again.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, deadline)) break;
  }
  fd_.close();
}

bool Connection::cannotBeginRequest() const {
  // "GE" may still become a method and gives false; "GET /" stops at the space; a first byte of
  // 0x16 gives true. CR and LF are not token bytes, so headInBuffer() has to drop blank lines
  // first.
  for (unsigned char c : unread()) {
    if (c == ' ') return false;
    bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return true;
  }
  return false;
}

void Connection::dropUnread() {
  char sink[kReadSize];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  pos_ = buf_.size();
}

bool Connection::idleButNotQuiet() const {
  // poll sees only the socket, so buffered bytes are checked first. A failed poll (-1) also counts
  // as not quiet.
  if (hasBuffered()) return true;
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace local::http1
