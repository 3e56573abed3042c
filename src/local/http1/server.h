// An HTTP/1.1 server on 127.0.0.1 whose handler sees each request as it came (header lines
// untouched, the body as it arrives) and writes its answer as it goes (a length, or chunks sent
// the moment they are written). Each open connection has a thread of its own, started when none
// is free and ended after it idles, up to a bound: a client that keeps its connection open
// between requests never holds up another one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
};

enum class BodyError {
  tooLarge,  // past ServerOptions::maxBody
  broken,    // the client stopped sending, went away or sent what is not HTTP
  stopped,   // the server is stopping
};

// The length of an answer's body, when the handler knows it before writing it.
struct BodyLength {
  std::optional<std::uint64_t> bytes;  // nullopt: streamed, its end said by the last chunk
};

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

using Handler = std::function<void(Exchange&)>;

class Server {
 public:
  // Listens on 127.0.0.1; connections wait in the backlog until start().
  static std::expected<std::unique_ptr<Server>, std::string> listen(const ServerOptions& options,
                                                                    Handler handler);
  void start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Ends every connection (streams included) and waits for their threads.
  void stop();

 private:
  Server(const ServerOptions& options, Handler handler);
  void acceptLoop();
  void hand(support::UniqueFd socket);
  void connectionThread();
  void serve(support::UniqueFd socket);
  // Answers a request that cannot be taken, and ends the connection.
  void refuse(Connection& connection, int status, std::string_view why);
  void reapFinished();

  ServerOptions options_;
  Handler handler_;
  StopSignal stop_;
  support::UniqueFd listener_;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<support::UniqueFd> waiting_;  // accepted, not yet taken by a thread
  std::size_t idle_ = 0;                   // threads waiting for a connection
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended, to be joined
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace local::http1
