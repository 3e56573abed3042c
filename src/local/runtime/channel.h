// One worker process's own way to its bindings: a Unix socket pair made when the process starts,
// one end its descriptor 3, the other served here. Nothing else can reach it (it has no name, no
// port, no path), so a slow or flooding process slows only its own calls.
//
// Framing, both ways: a 4-byte big-endian length, then that many bytes of one JSON object. A call
// is {"id": N, "op": "kv/get", "alias": ..., "args": ..., "request_ms": ...}; its answer is
// {"id": N, "status": 200, "value": ...} or {"id": N, "status": 4xx, "error": "..."}, in whatever
// order the calls end. A frame past the size bound, or one that is not such an object, closes the
// channel: that process's calls fail, nothing else.
//
// Each channel has one thread reading its frames and runs its calls on threads started on demand,
// at most `callsAtOnce` side by side; the rest wait in the channel's own queue, and past
// `maxQueued` waiting the reader stops reading, so the process's own writes wait instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/file.h"
#include "support/json.h"

namespace local::runtime {

// The answer to one call: a JSON object (without id and status), or the text of one in
// `encoded` (a database result, written as its rows were read: moved, never copied).
struct ChannelAnswer {
  int status = 200;
  support::Json body;
  std::string encoded;
};

// Runs one call: its op (checked to be two lower-case words around a slash) and the whole call.
using ChannelHandler = std::function<ChannelAnswer(const std::string& op, const support::Json& call)>;

struct ChannelLimits {
  std::size_t maxFrameBytes = 1 << 20;
  int callsAtOnce = 8;
  std::size_t maxQueued = 256;  // calls read but not yet running
  // The frames of the calls queued and running, together; the reader waits while one more would
  // pass it (a single call is always let through).
  std::size_t maxHeldBytes = 64 << 20;
  std::chrono::milliseconds idle{1000};  // a call thread with nothing to do for this long ends
};

class Channel {
 public:
  // The channel, serving one end, and the other end for the process (close-on-exec: the
  // launcher places it). The handler runs on the channel's call threads.
  static std::expected<std::pair<std::unique_ptr<Channel>, support::UniqueFd>, std::string> open(
      ChannelLimits limits, ChannelHandler handler);
  // Closes and waits for every thread of the channel.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // No call runs from now on, and the process's calls in flight fail; the threads end soon.
  void close();
  // Whether every thread of the channel has ended (after close(), or the process's end closing).
  bool finished();

 private:
  Channel(ChannelLimits limits, ChannelHandler handler, support::UniqueFd fd);
  void readLoop();
  void callLoop(std::list<std::thread>::iterator self);
  void run(const support::Json& call);
  bool readFull(char* into, std::size_t n);
  bool send(std::string_view head, std::string_view rest);
  // Joins the call threads that have ended; called with mu_ held.
  void reapLocked();

  ChannelLimits limits_;
  ChannelHandler handler_;
  support::UniqueFd fd_;  // closed only by the destructor, after every thread ended
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable work_;   // a call was queued, or the channel closed
  std::condition_variable room_;   // the queue has room again, or the channel closed
  struct Queued {
    support::Json call;
    std::size_t bytes = 0;
  };
  std::deque<Queued> queue_;
  std::size_t heldBytes_ = 0;
  bool closed_ = false;
  bool readerDone_ = false;
  int idleThreads_ = 0;
  std::list<std::thread> threads_;
  std::list<std::list<std::thread>::iterator> ended_;
  std::thread reader_;
};

}  // namespace local::runtime
