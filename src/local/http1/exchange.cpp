/*
 * Carries one request and its answer over a connection. The handler pulls the request body piece
 * by piece, then calls start(), write() as often as needed and end(), in that order. start() only
 * decides the framing and keeps the head in head_, which leaves with the first piece, a flush or
 * the end, so a small answer takes one send. Failures are remembered in flags that stop later
 * output and make reusable() refuse another request on the connection.
 */
#include "local/http1/exchange.h"

#include <charconv>

namespace local::http1 {
namespace {

// What is left of a request body the handler did not read is dropped up to this much; past it
// the connection closes instead.
constexpr std::uint64_t kSkippable = 1024 * 1024;

// HTTP gives these statuses no body, so no framing header is added for them either.
bool noBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

Exchange::Exchange(Connection& connection, const RequestHead& request, Framing framing,
                   const ServerOptions& options)
    : connection_(connection), request_(request), framing_(framing), options_(options),
      body_(framing) {
  // Only a body still to come can be waited for, so a request without one owes no interim answer.
  continueOwed_ = !body_.done() && hasToken(request.headers, "expect", "100-continue");
}

const StopSignal& Exchange::stopSignal() const { return connection_.stopSignal(); }

// Failure is permanent: the first call reports the reason, later ones return broken without
// touching the connection.
std::expected<std::string_view, BodyError> Exchange::readBody() {
  if (bodyFailed_) return std::unexpected(BodyError::broken);
  if (body_.done()) return std::string_view();
  // A declared length over the limit is refused before "100 Continue" is sent, so a waiting client
  // is never invited to send it.
  if (framing_.kind == Framing::Kind::length && framing_.length > options_.maxBody) {
    bodyFailed_ = true;
    return std::unexpected(BodyError::tooLarge);
  }
  if (continueOwed_) {
    // Cleared before the write so that it goes out once, and only when the handler first asks for
    // the body.
    continueOwed_ = false;
    if (!connection_.write({"HTTP/1.1 100 Continue\r\n\r\n"}, after(options_.writeIdle))) {
      bodyFailed_ = true;
      return std::unexpected(BodyError::broken);
    }
  }
  auto piece = connection_.readBody(body_, after(options_.readIdle));
  if (!piece) {
    bodyFailed_ = true;
    return std::unexpected(piece.error() == IoError::stopped ? BodyError::stopped : BodyError::broken);
  }
  // Catches bodies without a declared length. The count already includes this piece, so the piece
  // that crosses the limit is not handed over.
  if (body_.bytesRead() > options_.maxBody) {
    bodyFailed_ = true;
    return std::unexpected(BodyError::tooLarge);
  }
  return *piece;
}

// Chooses how the client finds the end of the body: none at all, a known length, chunks for
// HTTP/1.1, or the connection's end for HTTP/1.0.
AnswerFraming frameAnswer(const RequestHead& request, int status, std::string_view reason, Headers headers,
                          BodyLength length, bool mustClose) {
  AnswerFraming framing;
  bool head = request.method == "HEAD";
  framing.bodyless = head || noBodyStatus(status);
  framing.close = mustClose;
  ResponseHead out;
  out.status = status;
  out.reason = reason;
  out.headers = std::move(headers);
  if (framing.bodyless) {
    // An answer to HEAD announces the length its body would have, though none is sent.
    if (head && length.bytes && !noBodyStatus(status))
      out.headers.push_back({"Content-Length", std::to_string(*length.bytes)});
  } else if (length.bytes) {
    out.headers.push_back({"Content-Length", std::to_string(*length.bytes)});
  } else if (request.minorVersion >= 1) {
    framing.chunked = true;
    out.headers.push_back({"Transfer-Encoding", "chunked"});
  } else {
    framing.close = true;  // an HTTP/1.0 client learns the end of the body from the connection's end
  }
  if (!keepsAlive(request.minorVersion, request.headers)) framing.close = true;
  // HTTP/1.0 closes by default, so staying open must be said there; in HTTP/1.1 only closing needs
  // a header.
  if (framing.close) out.headers.push_back({"Connection", "close"});
  else if (request.minorVersion == 0) out.headers.push_back({"Connection", "keep-alive"});
  framing.head = writeHead(out);
  return framing;
}

void Exchange::start(int status, std::string_view reason, Headers headers, BodyLength length) {
  started_ = true;
  length_ = length.bytes;
  // A body that failed or was never asked for (the client waits for "100 Continue") leaves the
  // connection in no state for another request.
  auto framing = frameAnswer(request_, status, reason, std::move(headers), length,
                             close_ || bodyFailed_ || continueOwed_);
  bodyless_ = framing.bodyless;
  chunked_ = framing.chunked;
  close_ = framing.close;
  head_ = std::move(framing.head);
}

bool Exchange::send(std::initializer_list<std::string_view> pieces) {
  if (broken_) return false;
  if (!connection_.write(pieces, after(options_.writeIdle))) broken_ = true;
  return !broken_;
}

// Without a body to send, the piece is dropped and only the head goes out. An empty piece must not
// become a chunk, since a chunk of size 0 would end the body.
bool Exchange::write(std::string_view piece) {
  if (bodyless_ || piece.empty()) return flush();
  written_ += piece.size();
  if (length_ && written_ > *length_) {
    broken_ = true;  // more than the length said: the answer cannot be framed any more
    return false;
  }
  std::string head = std::move(head_);
  // A moved-from string has no guaranteed content; clearing it makes sure the head is sent once.
  head_.clear();
  if (!chunked_) return send({head, piece});
  // A 64-bit size needs at most 16 hexadecimal digits, and two bytes are held back for the line
  // end: 26 becomes "1a\r\n".
  char size[24];
  auto [end, ec] = std::to_chars(size, size + sizeof size - 2, piece.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  return send({head, std::string_view(size, static_cast<std::size_t>(end - size)), piece, "\r\n"});
}

bool Exchange::flush() {
  if (head_.empty()) return !broken_;
  std::string head = std::move(head_);
  head_.clear();
  return send({head});
}

// A repeated call sends nothing and returns the first outcome.
bool Exchange::end() {
  if (ended_) return !broken_;
  ended_ = true;
  std::string head = std::move(head_);
  head_.clear();
  // With a length of 10 and 7 bytes written, a pending head is still sent, but marking the answer
  // broken keeps the connection from being reused.
  if (!bodyless_ && length_ && written_ != *length_) {
    (void)send({head});
    broken_ = true;  // shorter than it said: the client must see the answer cut
    return false;
  }
  // The chunk of size 0 and an empty line close a chunked body without trailer fields.
  if (chunked_ && !bodyless_) return send({head, "0\r\n\r\n"});
  return send({head});
}

// The client gets the head but no proper end of the body. Setting ended_ keeps a later end() from
// sending the final chunk and making the cut answer look whole.
void Exchange::abort() {
  if (!head_.empty()) (void)flush();
  broken_ = true;
  ended_ = true;
}

void Exchange::reply(int status, std::string_view text) {
  start(status, {}, {{"Content-Type", "text/plain; charset=utf-8"}}, BodyLength{text.size()});
  (void)write(text);
  (void)end();
}

// Unread request bytes are not considered here; skipBody() deals with those, or they would be
// parsed as the next head.
bool Exchange::reusable() const {
  return ended_ && !broken_ && !close_ && !bodyFailed_ && !connection_.stopSignal().raised();
}

bool Exchange::skipBody() {
  if (body_.done()) return true;
  // A client still waiting for "100 Continue" may never send its body, so there is nothing certain
  // to skip.
  if (bodyFailed_ || continueOwed_) return false;
  if (framing_.kind == Framing::Kind::length && framing_.length - body_.bytesRead() > kSkippable)
    return false;
  // One deadline covers the whole skip, whereas readBody() grants a new one for each piece.
  Deadline deadline = after(options_.readIdle);
  while (!body_.done()) {
    auto piece = connection_.readBody(body_, deadline);
    if (!piece || body_.bytesRead() > kSkippable) return false;
  }
  return true;
}

}  // namespace local::http1
