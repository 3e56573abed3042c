// Two connections joined once their protocol is no longer HTTP (a WebSocket after its 101): bytes
// pass both ways as they come until either side closes, with no deadline of its own.
#pragma once

#include "local/http1/connection.h"

namespace local::http1 {

enum class TunnelEnd {
  clientClosed,    // the client closed (or its connection broke)
  upstreamClosed,  // the upstream closed (or its connection broke)
  stopped,         // the stop signal was raised
};

// The most held for one direction: a side that stops reading holds up the other side's sender
// after this much, so that back-pressure reaches it rather than this process's memory.
inline constexpr std::size_t kTunnelBuffer = 64 * 1024;

// Joins the client's socket `clientFd` (non-blocking, nothing of it left unread) and `upstream`
// (what it has read and not handed out goes to the client first). When one side closes, what it
// sent is delivered to the other (for at most `drainFor`) and that side's sending half is shut;
// the sockets are then the caller's to close.
TunnelEnd tunnel(int clientFd, Connection& upstream, std::chrono::milliseconds drainFor = std::chrono::seconds(5));

}  // namespace local::http1
