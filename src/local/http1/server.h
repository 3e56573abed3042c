// An HTTP/1.1 server on 127.0.0.1 whose handler sees each request as it came (header lines
// untouched, the body as it arrives) and writes its answer as it goes (a length, or chunks sent
// the moment they are written).
//
// One thread waits for every connection between requests (event_loop) and reads each head. A
// request without a body that a Router passes upstream is carried there and back by that thread
// too, as long as the answer comes whole (loop_connection); every other request, and one whose
// answer streams, goes to a thread of its own that the handler may block in, started when none
// is free and ended after it idles, up to a bound. A client that keeps its connection open
// between requests holds no thread.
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
#include <unordered_map>
#include <vector>

#include "local/http1/connection.h"
#include "local/http1/event_loop.h"
#include "local/http1/exchange.h"
#include "local/http1/message.h"

namespace local::http1 {

using Handler = std::function<void(Exchange&)>;

// Where the loop may send a request itself: an idle, kept-alive connection to the upstream
// that answers it.
struct Route {
  std::unique_ptr<Connection> upstream;
  RequestHead head;  // the request as the upstream gets it
  std::chrono::milliseconds timeLimit{0};  // for the answer's head, once the request is sent
  // Takes `upstream` back after a whole answer, for another exchange.
  std::function<void(std::unique_ptr<Connection>)> keep;
  // On a thread, for what the loop does not finish (an answer that streams, is late or fails):
  // the request was sent, and its answer's head is due by `headBy`; what of the answer was read
  // is in the connection's buffer.
  std::function<void(Exchange&, std::unique_ptr<Connection>, Deadline headBy)> finish;
};
// Runs on the loop's thread and must not wait; nullopt gives the request to the Handler.
using Router = std::function<std::optional<Route>(const RequestHead&)>;

class LoopConnection;

class Server : private Watcher {
 public:
  // Listens on 127.0.0.1; connections wait in the backlog until start().
  static std::expected<std::unique_ptr<Server>, std::string> listen(const ServerOptions& options,
                                                                    Handler handler, Router router = {});
  void start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Raised at stop(): upstream connections made for a Route wait on it too.
  const StopSignal& stopSignal() const { return stop_; }
  // Ends every connection (streams included) and waits for their threads.
  void stop();

 private:
  friend class LoopConnection;
  Server(const ServerOptions& options, Handler handler, Router router);

  // On the loop's thread.
  void loop();
  void ready(int fd, std::uint32_t events) override;  // the listener: clients to accept
  void expired(int) override {}
  void acceptAll();
  void adopt(Connection connection, bool kept);
  // Closes the connection that has idled longest when the loop holds options_.maxIdle of them.
  void makeRoom();
  void drop(LoopConnection* connection);
  // From the loop: the connection's next request (its head in the buffer) is served on a thread.
  void serveOnThread(Connection connection);
  // From the loop: an exchange the loop began (the request is sent) is finished on a thread.
  // `unsent`: what of the request the upstream did not take at once, sent first.
  void finishOnThread(Connection client, RequestHead request, Route route, std::string unsent,
                      Deadline headBy);

  // On the threads.
  void runOnThread(std::move_only_function<void()> task);
  void workerThread();
  // One request, whose head the loop found in the buffer.
  void serve(Connection connection);
  // After the handler: ends the answer; false when the connection is to close.
  bool conclude(Exchange& exchange);
  // Ends the answer, then closes the connection or gives it back to the loop.
  void carryOn(Exchange& exchange, Connection& connection);
  // Answers a request that cannot be taken, and ends the connection.
  void refuse(Connection& connection, int status, std::string_view why);
  void reapFinished();

  ServerOptions options_;
  Handler handler_;
  Router router_;
  StopSignal stop_;
  EventLoop loop_;
  support::UniqueFd listener_;
  int port_ = 0;
  std::thread loopThread_;
  // The connections the loop holds; only its thread touches them.
  std::unordered_map<LoopConnection*, std::unique_ptr<LoopConnection>> held_;

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::move_only_function<void()>> waiting_;  // not yet taken by a thread
  std::size_t idle_ = 0;                                  // threads waiting for work
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended, to be joined
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace local::http1
