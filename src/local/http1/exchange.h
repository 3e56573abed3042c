// One request and its answer on a connection of the apps port's server: the request body read as
// it arrives, the answer written as it goes (a length, or chunks sent the moment they are written).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/http1/connection.h"
#include "local/http1/message.h"

namespace local::http1 {

struct ServerOptions {
  int port = 0;  // 0 picks a free one
  std::size_t maxConnections = 1024;  // served at once; more wait for a free thread
  std::size_t maxHead = 64 * 1024;
  std::uint64_t maxBody = 100ull * 1024 * 1024;
  std::chrono::milliseconds keepAlive{5000};  // an idle connection is closed after this
  std::chrono::milliseconds readIdle{30000};  // the longest wait for the next bytes of a request
  std::chrono::milliseconds writeIdle{30000};  // the longest a client may leave an answer unread
  // Connections the event loop holds at once (waiting for a request, reading a head, shaking
  // hands); past it, the one that has waited longest is closed for the newcomer. 0: a share of
  // the descriptor limit (idleBound), so that one port's idle clients never take them all.
  std::size_t maxIdle = 0;
  // Set: every connection speaks TLS, its handshake taken in the event loop.
  std::shared_ptr<const TlsContext> tls;
};

// A quarter of the open-files limit, less what the service needs for itself, within [16, 16384].
std::size_t idleBound(std::uint64_t openFilesLimit);

enum class BodyError {
  tooLarge,  // past ServerOptions::maxBody
  broken,    // the client stopped sending, went away or sent what is not HTTP
  stopped,   // the server is stopping
};

// The length of an answer's body, when the handler knows it before writing it.
struct BodyLength {
  std::optional<std::uint64_t> bytes;  // nullopt: streamed, its end said by the last chunk
};

// How an answer to `request` goes out: its head as sent, and how its body is framed on the
// client's connection. `mustClose`: the connection cannot carry another request afterwards.
struct AnswerFraming {
  std::string head;
  bool bodyless = false;  // HEAD, 1xx, 204, 304
  bool chunked = false;
  bool close = false;
};
AnswerFraming frameAnswer(const RequestHead& request, int status, std::string_view reason, Headers headers,
                          BodyLength length, bool mustClose);

// One request and its answer.
class Exchange {
 public:
  Exchange(Connection& connection, const RequestHead& request, Framing framing,
           const ServerOptions& options);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& request() const { return request_; }
  const Framing& requestFraming() const { return framing_; }
  const StopSignal& stopSignal() const;
  // The client's socket, for a wait elsewhere to watch it (Connection::watch).
  int clientFd() const { return connection_.fd(); }

  // The next piece of the request body, decoded; empty at its end. The first read tells a
  // client that waits for it ("Expect: 100-continue") to send the body.
  std::expected<std::string_view, BodyError> readBody();

  // Starts the answer: its head is sent with the first piece of body, at flush(), or at end().
  // Framing headers (Content-Length, Transfer-Encoding, Connection) must not be among `headers`;
  // a length given for the answer to HEAD is sent as its Content-Length.
  void start(int status, std::string_view reason, Headers headers, BodyLength length);
  bool write(std::string_view piece);
  // Sends what is held back (the head), for a body whose next piece may be long in coming.
  bool flush();
  // Ends the answer; false when it could not be ended properly (the connection then closes).
  bool end();
  // Ends the answer cut short (no last chunk; the connection closes), so that the client sees
  // that it is incomplete.
  void abort();
  // A whole answer: the text as text/plain.
  void reply(int status, std::string_view text);

  bool started() const { return started_; }
  // Whether the connection can carry another request after this one.
  bool reusable() const;
  // The connection closes after this answer.
  void closeAfter() { close_ = true; }
  // Reads and drops what the handler left of the request body, within bounds.
  bool skipBody();

 private:
  bool send(std::initializer_list<std::string_view> pieces);

  Connection& connection_;
  const RequestHead& request_;
  Framing framing_;
  const ServerOptions& options_;
  BodyReader body_;
  bool continueOwed_ = false;
  bool bodyFailed_ = false;
  bool started_ = false;
  bool ended_ = false;
  bool broken_ = false;
  bool close_ = false;
  bool bodyless_ = false;  // HEAD, 1xx, 204, 304
  bool chunked_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  std::string head_;  // held back until the first piece
};

}  // namespace local::http1
