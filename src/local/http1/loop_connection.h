// A client connection while the server's event loop holds it: waiting for the next request and
// reading its head, then either giving the connection to a thread or, for a request without a
// body that the Router sends upstream, carrying the exchange itself: the request out, the answer's
// head and body in, and the answer to the client, each a step taken when its socket is ready.
// Whatever the loop cannot finish (an answer that streams, is late, or is not HTTP) goes to a
// thread where the exchange stands, with what was read still in the buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local/http1/connection.h"
#include "local/http1/event_loop.h"
#include "local/http1/message.h"
#include "local/http1/server.h"

namespace local::http1 {

class LoopConnection : public Watcher {
 public:
  // `kept`: the connection carried a request before (it may idle for keepAlive, not readIdle).
  LoopConnection(Server& server, Connection client, bool kept);
  ~LoopConnection() override;
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // Takes a request that came already, or waits for one.
  void begin();
  // The server stops, its loop has ended: an exchange under way is answered as a thread would
  // answer it at a stop (its finish sees the stop signal), on the stopping thread.
  void stopping();
  void ready(int fd, std::uint32_t events) override;
  void expired(int fd) override;
  // Shaking hands or waiting for a request's head (all of it not here yet), since when: the first
  // to go when the server holds too many connections.
  bool idle() const;
  Clock::time_point idleSince() const { return idleSince_; }

 private:
  enum class Phase {
    handshaking,     // TLS: for the client's next handshake message, or room to send ours
    awaitingHead,    // for the client's next head
    awaitingAnswer,  // the request went upstream: for its answer
    answering,       // the answer did not go out at once: for room to write it
  };

  void awaitRequest();
  void shakeHands();
  void clientReadable();
  // Looks at the head in the client's buffer: true when it was acted on (this may be gone then).
  bool takeHead();
  // Sends the request upstream and waits for the answer (or hands the exchange to a thread).
  void exchange(RequestHead request, Route route);
  void upstreamReadable();
  void writeAnswer();
  // The client's socket stays watched while the loop holds it; its deadline is that of the phase.
  void watchClient(Deadline deadline, bool writing = false);
  // Reads what the client sent, until a read comes up short or a head is whole.
  bool receiveFromClient();
  void releaseUpstream(bool keep);
  // The exchange goes on on a thread; this ends.
  void handOff(std::string unsent = {});
  void close();  // this ends, the connection with it

  Server& server_;
  Connection client_;
  Phase phase_ = Phase::awaitingHead;
  bool kept_;
  bool clientWriting_ = false;
  bool clientUnread_ = false;  // the client sent more (or ended) while the loop was busy with it
  Deadline headBy_ = kNoDeadline;  // of the client's head, once its first byte came; then of the answer's
  RequestHead request_;
  std::optional<Route> route_;
  std::string answer_;  // what is left to send to the client
  std::size_t sent_ = 0;
  Clock::time_point idleSince_ = Clock::now();
};

}  // namespace local::http1
